#pragma once
// Works whose page held the app page's thread until the watchdog stepped in, or whose page took
// its web process down: nothing puts them on the stage by itself again (the start-up pick would
// freeze the program after every restart), until a successful turn writes their page anew. Kept
// in ~/.pebblix/stuck_works.json:
//   {"stuck": [{"folder": "<canonical work folder>", "at": <unix ms>}, …]}   oldest first
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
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
// kMaxStuckMarks marks of the longest paths the system allows take about 270 KiB.
inline constexpr size_t kMaxStuckWorksBytes = 1u << 20;

struct StuckMarks {
  std::vector<StuckMark> marks;
  // False while no mark can be kept (the file could not be read or written, and nothing could
  // take its place): then no work may go on the stage by itself, as any might be the stuck one.
  bool kept = true;
};

// The work a page belongs to: the works root's folder that holds it (canonical); none for a page
// outside the root or directly in it.
std::optional<fs::path> work_folder_of_page(const fs::path& page, const platform::Paths& at);

// The marks of one data folder: its file is read at the first use, the marks are then kept in
// memory and every change is written through. The program holds one (AppState); the watchdog's
// recovery, a turn's end, a deletion and the gallery may meet in it.
class StuckWorks {
public:
  explicit StuckWorks(platform::Paths at) : at_(std::move(at)) {}
  StuckWorks(const StuckWorks&) = delete;
  StuckWorks& operator=(const StuckWorks&) = delete;

  // Never fails. A file that cannot be read as marks (not a regular file, a link, unreadable,
  // past kMaxStuckWorksBytes or the JSON depth bound, not of the form above) is set aside as
  // stuck_works.json.broken-<UTC stamp> and written anew, with one logged error.
  StuckMarks marks();
  // Marks `folder` (canonical) as of `now`; a folder marked before moves to the end. The mark
  // holds in memory even when it cannot be written.
  [[nodiscard]] AppResult<void> mark(const fs::path& folder, platform::TimePoint now);
  // A successful turn on `project_dir`: when its index.html was written after the folder was
  // marked, the mark goes.
  void clear_if_rewritten(const fs::path& project_dir);
  // Works deleted: the marks `gone` picks go.
  void forget(const std::function<bool(const StuckMark&)>& gone);

private:
  // The marks, read when not yet; `file` is where they are written, none when there is nowhere.
  StuckMarks& loaded(std::optional<fs::path>& file);

  const platform::Paths at_;
  std::mutex mutex_;
  std::optional<StuckMarks> state_; // none: not read yet
};

} // namespace pebblix::works
