#include "dream/tmp_cleanup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace pebblix::dream {
namespace fs = std::filesystem;

void cleanup_tmp_orphans() {
  auto home = platform::home_dir();
  if (!home)
    return;
  fs::path dir = *home / ".pebblix";
  const auto entries = platform::list_dir(dir);
  auto now = std::chrono::system_clock::now();
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".tmp"))
      continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0)
      continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - mtime <= std::chrono::seconds(300))
      continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
    platform::logf("→ dream cleanup: 删 .tmp orphan {}", name);
  }
}

} // namespace pebblix::dream
