#include <fmt/format.h>

#include "app/run.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"

namespace pebblix::app {

std::expected<std::filesystem::path, std::string> state_db_path() {
  return platform::data_file("state.db", {"找不到用户主目录", "创建 ~/.pebblix/ 失败: "});
}

} // namespace pebblix::app
