#pragma once
// Removes the model's directives from a reply, leaving what the child sees. Pure text functions
// over the shared lexer of directive_tags.hpp: no line is written and no store is touched.
#include <cstddef>
#include <string>
#include <string_view>

namespace pebblix::memory {

// One directive of each kind, which start-up strips to check that none of their markers stays.
std::string strip_self_test_sample();

// The text without directives; equal to the visible text of dispatch_tags for every input.
std::string strip_tags(std::string_view text);

// For a reply still being received: how many bytes may be shown already. The prefix ends outside
// every directive and before any '[' that more text could still turn into one, so slices cut at
// successive safe lengths strip to exactly what stripping the whole reply gives.
size_t safe_prefix_len(std::string_view text);

// The text with every [REMEMBER_SECURE] body and every keyring directive masked, for logs.
std::string redact_secrets(std::string_view text);

} // namespace pebblix::memory
