#pragma once
// debug.log: entries the front end appends for a developer to read later.
#include <string>
#include <string_view>

#include "platform/app_error.hpp"
#include "platform/time.hpp"

namespace pebblix::app {

// Appends one entry (the prompt cut to 300 characters, secrets redacted). Fails only when there
// is no configuration folder; write problems are swallowed.
[[nodiscard]] AppResult<void>
write_debug_log(std::string_view context, std::string_view prompt, std::string_view raw,
                const platform::Clock& clock = platform::system_clock());
[[nodiscard]] AppResult<std::string> read_debug_log();

} // namespace pebblix::app
