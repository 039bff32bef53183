#include "works/works_root.hpp"

#include "platform/folders.hpp"

namespace pebblix::works {

// Placeholder until the works subsystem lands.
AppResult<std::filesystem::path> works_root_dir() {
  auto home = platform::home_dir();
  if (!home) return std::unexpected(AppError::db_op("找不到用户主目录"));
  return *home / "Pebblix";
}

}  // namespace pebblix::works
