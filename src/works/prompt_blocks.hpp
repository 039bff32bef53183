#pragma once
// The texts that tell the assistant which works the child has made and what each project has
// asked for so far.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

struct RecentWorkEntry {
  fs::path path;
  fs::file_time_type mtime;
  std::string name;
};

struct ProjectReviewEntry {
  fs::path path;
  std::string text;
  fs::file_time_type mtime;
  bool is_current = false;
};

// The newest `limit` work folders with their age, or empty text when there are none.
std::string recent_works_block(const fs::path& works_root, size_t limit,
                               const platform::Clock& clock = platform::system_clock());
// A folder entry of the root that holds index.html.
std::optional<RecentWorkEntry> work_dir_with_index(const fs::directory_entry& entry);
// The review.md of the current project (up to 4,000 characters) and of the most recently
// reviewed others (1,500 each), three at most; empty text when there is none.
std::string project_reviews_block(const fs::path& works_root,
                                  const std::optional<std::string>& current_project_dir);

// "20240315_space-game" -> "space game".
std::string work_display_name(std::string_view folder_name);
// Trimmed, cut to 32 characters with "…".
std::string short_title(std::string_view s);
// The age text of the recent-works list.
std::string age_text(std::chrono::seconds since_write);
// A file time as a system time.
platform::TimePoint to_system_time(fs::file_time_type t);

} // namespace pebblix::works
