#include <fmt/format.h>

#include "app/run.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"

namespace pebblix::app {

std::expected<std::filesystem::path, std::string> state_db_path() {
  auto dir = platform::data_dir();
  if (!dir) {
    if (dir.error().kind == platform::DataDirError::Kind::NoHome)
      return std::unexpected(std::string("找不到用户主目录"));
    return std::unexpected("创建 ~/.pebblix/ 失败: " + platform::io_error_text(dir.error().ec));
  }
  return *dir / "state.db";
}

}  // namespace pebblix::app
