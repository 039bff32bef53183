#pragma once
// The to-dos an agent turn is told of: the <pending_todos> block of its prompt.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders.hpp"

namespace pebblix::memory {

// The work's items first, then the global list's; empty without items.
std::string render_pending_todos(const std::optional<std::filesystem::path>& project,
                                 const platform::Paths& at);

} // namespace pebblix::memory
