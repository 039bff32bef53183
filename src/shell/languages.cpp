#include "shell/languages.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace pebblix::shell {

std::vector<std::string> web_languages(const std::vector<std::string_view>& glib_names) {
  std::vector<std::string> out;
  for (std::string_view name : glib_names) {
    if (name.empty() || name == "C" || name == "POSIX")
      continue;
    // GLib also lists each name with its codeset or modifier; the plain form follows it.
    if (name.find_first_of(".@") != std::string_view::npos)
      continue;
    std::string tag = platform::to_lower_ascii(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(out.begin(), out.end(), tag) == out.end())
      out.push_back(std::move(tag));
  }
  return out;
}

} // namespace pebblix::shell
