#pragma once
// Unicode text rules shared by the memory files, prompts and logs (ICU underneath).
#include <cstddef>
#include <string>
#include <string_view>

namespace pebblix::platform {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, as a lossy UTF-8 decode does.
std::string lossy_utf8(std::string_view bytes);

// Strips leading and trailing Unicode White_Space.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);
bool is_white_space(char32_t c);
// Default_Ignorable_Code_Point: shown as nothing (zero-width spaces and joiners, soft hyphen…).
bool is_default_ignorable(char32_t c);

// Full Unicode lower-casing with the root locale ("İ" becomes "i̇", "ẞ" becomes "ß").
std::string to_lower_full(std::string_view s);
// ASCII-only lower-casing.
std::string to_lower_ascii(std::string_view s);

// Number of Unicode scalar values (valid UTF-8 assumed; each invalid byte counts as one).
size_t scalar_count(std::string_view s);
// The first `n` scalar values.
std::string_view take_scalars(std::string_view s, size_t n);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view s, size_t max_bytes);
// Decodes the scalar at `i`, advancing `i`; an invalid byte yields U+FFFD and advances by one.
char32_t next_scalar(std::string_view s, size_t& i);

// The way a debugger shows a string in log lines: in double quotes, with backslash escapes.
std::string debug_quoted(std::string_view s);
void append_utf8(std::string& out, char32_t c);

} // namespace pebblix::platform
