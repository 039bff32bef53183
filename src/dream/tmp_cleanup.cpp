/*
 * Deletes leftover temporary files by name and age. Both clean-ups hand a folder, a name test and
 * a log callback to remove_stale_tmp_files(): the data folder accepts any ".tmp" name, while
 * folders under the works root accept only names that is_own_work_tmp_name() recognises. An empty
 * path setting skips the clean-up, and entries that cannot be examined are passed over.
 */
#include "dream/tmp_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::dream {
namespace fs = std::filesystem;

namespace {

// The names the key-value store and the to-do list were once rewritten through.
constexpr std::array<std::string_view, 2> kFixedWorkTmpNames = {".pebblix-kv.json.tmp",
                                                                "todos.md.tmp"};

} // namespace

bool is_own_work_tmp_name(std::string_view name) {
  for (auto fixed : kFixedWorkTmpNames)
    if (name == fixed)
      return true;
  return platform::is_unique_tmp_name(name);
}

void remove_stale_tmp_files(const fs::path& dir, platform::TimePoint now,
                            const std::function<bool(std::string_view)>& ours,
                            const std::function<void(std::string_view)>& seen) {
  using namespace std::chrono;
  for (const auto& entry : platform::list_dir_or_empty(dir)) {
    const std::string raw = entry.path().filename().string();
    if (!ours(raw))
      continue;
    struct stat st {};
    // lstat judges a link by its own time, not its target's, and unlink likewise removes the link
    // itself.
    if (::lstat(entry.path().c_str(), &st) != 0)
      continue;
    platform::TimePoint mtime{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
    // A recent file may belong to a rewrite still in progress. A file exactly 300 s old stays; one
    // of 301 s goes. The future case is tested first, as its age would be negative.
    if (mtime > now || now - mtime <= seconds(300))
      continue;
    ::unlink(entry.path().c_str());
    // The callback is optional; the name is converted only for display, while matching used the
    // raw bytes.
    if (seen)
      seen(platform::lossy_utf8(raw));
  }
}

void cleanup_tmp_orphans(const platform::Clock& clock, const platform::Paths& at) {
  if (at.data_dir.empty())
    return;
  remove_stale_tmp_files(
      at.data_dir, clock.now(), [](std::string_view name) { return name.ends_with(".tmp"); },
      [](std::string_view name) { platform::logf("→ dream cleanup: 删 .tmp orphan {}", name); });
}

void cleanup_work_tmp_orphans(const platform::Clock& clock, const platform::Paths& at) {
  if (at.works_root.empty())
    return;
  // Taken once, so every folder is measured against the same moment.
  const auto now = clock.now();
  // Only real folders: a link in the root must not lead the clean-up elsewhere.
  for (const auto& entry : platform::list_dir_or_empty(at.works_root)) {
    std::error_code ec;
    // is_directory follows links, so a link to a folder passes that test and needs the separate
    // symlink check.
    if (!entry.is_directory(ec) || ec || entry.is_symlink(ec))
      continue;
    const std::string folder = platform::lossy_utf8(entry.path().filename().string());
    remove_stale_tmp_files(entry.path(), now, is_own_work_tmp_name, [&](std::string_view name) {
      platform::logf("→ 启动清理: 删 .tmp orphan {}/{}", folder, name);
    });
  }
}

} // namespace pebblix::dream
