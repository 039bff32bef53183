#pragma once
// Reading what a page posted to the program, without trusting its size: a string's length is
// asked before a byte of it is copied.
#include <jsc/jsc.h>

#include <cstddef>
#include <optional>
#include <string>

namespace pebblix::shell {

// The length of a JS string in UTF-16 code units, asked of its own context, so that nothing of
// it is copied. None for anything but a string.
std::optional<size_t> js_string_length(JSCValue* v);
// A JS string's text as UTF-8.
std::string js_string_bytes(JSCValue* v);
// A string member of a posted object, of at most `max_chars`, read on its own.
std::optional<std::string> js_string_member(JSCValue* object, const char* name, size_t max_chars);

} // namespace pebblix::shell
