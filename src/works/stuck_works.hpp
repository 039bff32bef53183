#pragma once
// Works whose page held the app page's thread until the watchdog stepped in: nothing puts them
// on the stage by itself again (the start-up pick would freeze the program after every restart),
// until a successful turn writes their page anew. Kept in ~/.pebblix/stuck_works.json:
//   {"stuck": [{"folder": "<canonical work folder>", "at": <unix ms>}, …]}   oldest first
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/app_error.hpp"
#include "platform/folders.hpp"
#include "platform/time.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

struct StuckMark {
  fs::path folder; // canonical
  int64_t at_ms = 0;
};

inline constexpr size_t kMaxStuckMarks = 64;

// Never fails: a missing or unreadable file marks nothing.
std::vector<StuckMark> load_stuck_works(const platform::Paths& at);
// The work a page belongs to: the works root's folder that holds it (canonical); none for a page
// outside the root or directly in it.
std::optional<fs::path> work_folder_of_page(const fs::path& page, const platform::Paths& at);
// Marks `folder` (canonical) as of `now`; a folder marked before moves to the end.
[[nodiscard]] AppResult<void> mark_stuck_work(const fs::path& folder, platform::TimePoint now,
                                              const platform::Paths& at);
// A successful turn on `project_dir`: when its index.html was written after the folder was
// marked, the mark goes.
void clear_stuck_if_rewritten(const fs::path& project_dir, const platform::Paths& at);

} // namespace pebblix::works
