#pragma once
// Diagnostics: whole lines on standard error, each written with a single write(2) so lines from
// different threads never interleave. Never pass a secret.
#include <string_view>

#include <fmt/format.h>

namespace pebblix::platform {

// Writes `line`, adding "\n" when it does not end with one. A closed stderr is no error.
void log_line(std::string_view line);

template <typename... A> void logf(fmt::format_string<A...> f, A&&... args) {
  log_line(fmt::format(f, std::forward<A>(args)...));
}

} // namespace pebblix::platform
