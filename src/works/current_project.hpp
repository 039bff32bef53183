#pragma once
// The agent conversation that the next agent turn continues, and emptying the works root.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/app_error.hpp"
#include "platform/folders.hpp"
#include "works/stuck_works.hpp"

namespace pebblix::works {

struct CurrentProject {
  std::filesystem::path cwd;
  std::optional<std::string> session_id;
};

// Removes every sub-folder (counted) and plain file directly in the works root; an entry that
// can't be removed is skipped, and the marks in `stuck` of the folders removed go. None when the
// root exists but can't be listed.
[[nodiscard]] AppResult<std::optional<uint32_t>> clear_works_root(const platform::Paths& at,
                                                                  StuckWorks& stuck);

} // namespace pebblix::works
