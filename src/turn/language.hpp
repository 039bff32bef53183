#pragma once
// The child's language in an agent turn. Models drift back to English interface words, so the
// turn pins the language three times: a paragraph in the system prompt, a hard rule in front of
// the child's message, and after the round a measure of the written page that may ask for one
// correction round.
//
// Codes are "zh-CN", "zh-TW", "en", "ja", "ko", "th", compared byte for byte. A code without texts
// of its own (a locale such as "fr", or none) gets the zh-CN texts.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pebblix::turn {

using LangCode = std::optional<std::string>;

// From the scripts of the child's text first; then the project's .lang (any code but "th"); then
// the locale as the interface sent it, whatever it holds.
LangCode guess_language(std::string_view text,
                        const std::optional<std::filesystem::path>& project_dir,
                        const LangCode& locale);

// The system prompt's paragraph: begins with "\n\n", four titled sections.
std::string_view language_directive(const LangCode& code);
// Put in front of the child's message, ending in "\n\n"; empty for "en".
std::string_view ui_language_rule(const LangCode& code);
// The message of the correction round ("en" too gets the zh-CN one: the guard never runs for en).
std::string_view ui_language_fix_request(const LangCode& code);

// Writes `code` as project_dir/.lang unless something already has that name. Only en, ja, ko,
// zh-CN and zh-TW; never fails.
void remember_project_lang(const std::filesystem::path& project_dir, std::string_view code);
// The page's readable text, lower-cased: tags, comments, scripts, styles, head, title, pre and
// code dropped.
std::string visible_html_text(std::string_view html);
// A detail line when the text still reads as English interface for `code`; none when it is
// acceptable or there is too little to judge.
std::optional<std::string> count_english_ui_words(std::string_view text, const LangCode& code);

// At most n characters (scalar values), "…" added when cut.
std::string truncate_chars(std::string_view text, size_t n);

} // namespace pebblix::turn
