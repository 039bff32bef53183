#include "memory/tag_strip.hpp"

namespace pebblix::memory {

// Placeholder until the directive lexer lands.
std::string strip_tags(std::string_view text) { return std::string(text); }
std::string redact_secrets(std::string_view text) { return std::string(text); }

}  // namespace pebblix::memory
