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

} // namespace pebblix::shell
