#pragma once
// Carries out the directives of one reply against the memory stores.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "memory/services.hpp"

namespace pebblix::memory {

struct TagDispatchOutcome {
  std::string visible;  // the reply without directives, equal to strip_tags(reply)
  unsigned handled = 0; // directives that took effect
};

// Never fails: each problem is one line on standard error and the directive disappears.
TagDispatchOutcome dispatch_tags(const Services& s, std::string_view reply,
                                 const std::optional<std::filesystem::path>& project);

// The dispatcher's own personal-data test of a REMEMBER fact (e-mail form, nine digits, address).
bool dispatch_pii_detected(std::string_view fact);

// The folder a TODO's project attribute names, when it is a project folder under the works root.
std::optional<std::filesystem::path> todo_project_folder(std::string_view project,
                                                         const platform::Paths& paths);

} // namespace pebblix::memory
