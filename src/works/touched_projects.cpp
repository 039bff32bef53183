/*
 * Works out which project folder a run changed and clears helper files from it. Snapshots taken
 * before and after a run map each folder name to the newest time among its files, and
 * latest_modified_project compares two of them. find_mentioned_project takes another route and
 * searches a reply for the names of folders that have an index.html. The cleanup works on one
 * folder level and picks files by their lower-cased names.
 */
#include "works/touched_projects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {
namespace {

// The project folder is depth 0. A folder at depth 8 is still listed, but its subfolders are not
// entered.
constexpr int kMaxDepth = 8;

// lstat gives a link's own time, not its target's. Seconds and nanoseconds become one number: 2 s
// and 5 ns give 2'000'000'005.
std::optional<int64_t> own_mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

} // namespace

// Walks with its own stack instead of recursion. Folder times do not count, only those of the
// other entries, so creating an empty folder or deleting a file does not raise the value.
int64_t project_newest_mtime(const fs::path& project,
                             const std::function<void(const fs::path& dir)>& before_listing) {
  // Empty until a first time is found, so that a time before 1970, which is negative, is not
  // beaten by a starting 0.
  std::optional<int64_t> newest;
  std::vector<std::pair<fs::path, int>> stack{{project, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    if (before_listing)
      before_listing(dir);
    for (const auto& entry : platform::list_dir_or_empty(dir)) {
      std::error_code e2;
      auto st = entry.symlink_status(e2);
      if (!e2 && st.type() == fs::file_type::directory) {
        if (depth < kMaxDepth)
          stack.emplace_back(entry.path(), depth + 1);
        continue;
      }
      // A project dream rewrites review.md (with its backup and temporary sibling) while a turn
      // may run; that must not make the folder look like the one the agent worked on.
      if (depth == 0 && entry.path().filename().string().starts_with("review.md"))
        continue;
      // An entry that vanished since the listing has no time and is passed over.
      if (auto t = own_mtime_ns(entry.path()))
        newest = std::max(newest.value_or(*t), *t);
    }
  }
  return newest.value_or(0);
}

ProjectSnapshot snapshot_project_mtimes(const fs::path& works_root) {
  const auto entries = platform::list_dir_or_empty(works_root, platform::EntryKind::Directory);
  std::vector<int64_t> newest(entries.size());
  // The agent's start waits for this walk: a root of thousands of works is walked side by side,
  // one project at a time per thread.
  const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  if (threads == 1 || entries.size() < 256) {
    for (size_t i = 0; i < entries.size(); ++i)
      newest[i] = project_newest_mtime(entries[i].path());
  } else {
    std::atomic<size_t> next{0};
    // Declared after `next`, so it is destroyed first: the jthreads join at the end of this block,
    // while the counter still exists and before `newest` is read below.
    std::vector<std::jthread> pool;
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        // fetch_add hands each index to one thread only, so every thread writes its own slots of
        // `newest` and no lock is needed.
        for (size_t i; (i = next.fetch_add(1)) < entries.size();)
          newest[i] = project_newest_mtime(entries[i].path());
      });
  }
  ProjectSnapshot snap;
  for (size_t i = 0; i < entries.size(); ++i)
    snap[platform::lossy_utf8(entries[i].path().filename().string())] = newest[i];
  return snap;
}

std::optional<fs::path> latest_modified_project(const ProjectSnapshot& before,
                                                const ProjectSnapshot& after,
                                                const platform::Paths& at) {
  const std::string* best = nullptr;
  int64_t best_time = 0;
  for (const auto& [name, t_after] : after) {
    auto b = before.find(name);
    // A project missing from `before` counts from 0, so a new folder with files qualifies. One
    // present only in `before` is not looked at.
    int64_t t_before = b == before.end() ? 0 : b->second;
    if (t_after <= t_before)
      continue;
    // With a going from 5 to 9, b staying at 20 and c new at 7, the result is a: b did not change
    // and 9 beats 7. On a tie the first name in map order stays.
    if (best == nullptr || t_after > best_time) {
      best = &name;
      best_time = t_after;
    }
  }
  if (best == nullptr)
    return std::nullopt;
  auto root = works_root_dir(at);
  if (!root)
    return std::nullopt;
  return *root / *best;
}

std::optional<fs::path> find_mentioned_project(const fs::path& works_root, std::string_view reply) {
  std::vector<std::pair<size_t, std::string>> found;
  for (const auto& entry :
       platform::list_dir_or_empty(works_root, platform::EntryKind::Directory)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !platform::is_valid_utf8(name))
      continue;
    std::error_code e2;
    if (!fs::exists(fs::symlink_status(entry.path() / "index.html", e2)) || e2)
      continue;
    // A plain, case-sensitive search for the last place where the name starts in the reply. Of two
    // names that start at the same place, such as "snake" and "snake-2", the stable sort lets the
    // one listed later win.
    size_t at = reply.rfind(name);
    if (at != std::string_view::npos)
      found.emplace_back(at, std::move(name));
  }
  if (found.empty())
    return std::nullopt;
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return works_root / found.back().second;
}

// `pick` is a plain function pointer, so a lambda passed here cannot capture anything.
unsigned remove_files_named(const fs::path& dir, bool (*pick)(std::string_view lower_name)) {
  unsigned removed = 0;
  for (const auto& entry : platform::list_dir_or_empty(dir, platform::EntryKind::RegularFile)) {
    std::string n = platform::to_lower_full(platform::lossy_utf8(entry.path().filename().string()));
    if (!pick(n))
      continue;
    std::error_code ec;
    // A file that cannot be removed is neither logged nor counted, and the loop goes on with the
    // next.
    if (fs::remove(entry.path(), ec) && !ec) {
      platform::log_line("  rm " + entry.path().string() + "\n");
      ++removed;
    }
  }
  return removed;
}

unsigned cleanup_temp_files(const fs::path& project_dir) {
  // "_Build.JS" goes, as names arrive in lower case, while "_style.css" and "main.js" stay. The
  // extract_, temp_ and tmp_ prefixes match with any extension.
  return remove_files_named(project_dir, [](std::string_view n) {
    return (n.starts_with("_") && (n.ends_with(".js") || n.ends_with(".sh") ||
                                   n.ends_with(".ps1") || n.ends_with(".txt"))) ||
           n.starts_with("extract_") || n.starts_with("temp_") || n.starts_with("tmp_");
  });
}

} // namespace pebblix::works
