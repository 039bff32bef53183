#include "works/current_project.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/log.hpp"
#include "works/stuck_works.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {

AppResult<std::optional<uint32_t>> clear_works_root(const platform::Paths& at, StuckWorks& stuck) {
  auto root = works_root_dir(at);
  if (!root)
    return std::unexpected(AppError::db_op(root.error().display()));
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec)
    return std::optional<uint32_t>{};
  uint32_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    std::error_code e2;
    const fs::path p = it->path();
    if (it->is_directory(e2) && !e2) {
      // A link to a folder is removed as a link: its target lies outside and stays.
      if (it->is_symlink(e2)) {
        if (fs::remove(p, e2) && !e2) {
          ++removed;
          platform::log_line("  rm -r " + p.string() + "\n");
        }
        continue;
      }
      fs::remove_all(p, e2);
      if (!e2) {
        ++removed;
        platform::log_line("  rm -r " + p.string() + "\n");
      }
    } else if (!e2 && it->is_regular_file(e2)) {
      fs::remove(p, e2);
    }
  }
  // The marks of the works removed go with them; a folder that could not be removed keeps its.
  stuck.forget([](const StuckMark& m) {
    struct stat st {};
    return ::lstat(m.folder.c_str(), &st) != 0 && errno == ENOENT;
  });
  return std::optional<uint32_t>{removed};
}

} // namespace pebblix::works
