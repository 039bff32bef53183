#pragma once
// debug.log: entries the front end appends for a developer to read later.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/app_error.hpp"
#include "platform/time.hpp"

namespace pebblix::app {

// Each field of an entry is cut to this (on a character boundary) before its secrets are
// redacted, so one huge text costs no more than this.
inline constexpr size_t kMaxDebugFieldBytes = size_t{64} << 10;
// An entry that would take debug.log past this first moves it to debug.log.1 (replacing an
// earlier one).
inline constexpr size_t kMaxDebugLogBytes = size_t{4} << 20;
// What read_debug_log answers at most: the tail of the log.
inline constexpr size_t kMaxDebugReadBytes = size_t{1} << 20;

// Appends one entry (the prompt cut to 300 characters, secrets redacted). Fails only when there
// is no configuration folder; write problems are swallowed.
[[nodiscard]] AppResult<void>
write_debug_log(std::string_view context, std::string_view prompt, std::string_view raw,
                const platform::Clock& clock = platform::system_clock());
// The whole log when it holds at most kMaxDebugReadBytes; else its last kMaxDebugReadBytes from
// the first entry that begins inside them, read without the rest.
[[nodiscard]] AppResult<std::string> read_debug_log();

} // namespace pebblix::app
