#pragma once
// The user's languages for the web view, so that navigator.language follows them.
#include <string>
#include <string_view>
#include <vector>

namespace pebblix::shell {

// From GLib's language names (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, each with its variants) to
// language tags in the same order: "ja_JP.UTF-8" → skipped (a variant), "ja_JP" → "ja-jp";
// C and POSIX name no language; duplicates go.
std::vector<std::string> web_languages(const std::vector<std::string_view>& glib_names);

// The page's locale for a language tag, as the page chooses it (detectLocale in the front end):
// "zh-CN", "zh-TW", "en", "ko", "ja" or "th".
std::string_view page_locale(std::string_view tag);
// The locale the page starts in before anything is stored: that of the first of web_languages,
// which is the page's navigator.language ("en" when there is none).
std::string_view first_page_locale(const std::vector<std::string_view>& glib_names);

// The first line of the dialog of a start that failed, and of a start that found the program
// already open and could not bring it forward: one sentence in the child's language.
std::string_view start_failure_sentence(std::string_view locale);
std::string_view already_open_sentence(std::string_view locale);
// Below the latter, for a parent: that dialog shows only when the first program does not answer,
// so its window may be frozen or on no screen at all; what to do then.
std::string_view not_answering_text(std::string_view locale);
// The line of the small window a second start shows while it waits for the first program.
std::string_view starting_sentence(std::string_view locale);

// The buttons of a work's alert, confirm and prompt, and the way out that a dialog in quick
// succession offers, in the page's language.
struct WorkDialogTexts {
  std::string_view ok;
  std::string_view cancel;
  std::string_view stop_dialogs;
};
const WorkDialogTexts& work_dialog_texts(std::string_view locale);

} // namespace pebblix::shell
