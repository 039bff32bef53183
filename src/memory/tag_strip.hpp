#pragma once
// Removes the model's directives from a reply, leaving what the child sees.
#include <string>
#include <string_view>

namespace pebblix::memory {

std::string strip_tags(std::string_view text);

// The text with every [REMEMBER_SECURE] body and keyring password replaced, for logs.
std::string redact_secrets(std::string_view text);

}  // namespace pebblix::memory
