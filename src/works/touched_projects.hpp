#pragma once
// Which project an agent run worked on, and the helper files it leaves behind.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

// Folder name -> newest own modification time (nanoseconds since the Unix epoch, 0 when
// nothing was counted) of the entries below it.
using ProjectSnapshot = std::map<std::string, int64_t>;

// Walks each project folder down to 8 levels; links are counted with their own time and never
// followed. Empty when the root can't be listed.
ProjectSnapshot snapshot_project_mtimes(const fs::path& works_root);
// One folder's value in the snapshot; `before_listing` is told of each folder the walk lists,
// before it lists it.
int64_t project_newest_mtime(const fs::path& project,
                             const std::function<void(const fs::path& dir)>& before_listing = {});
// The project that changed most recently between the two snapshots, under the works root.
std::optional<fs::path> latest_modified_project(const ProjectSnapshot& before,
                                                const ProjectSnapshot& after,
                                                const platform::Paths& at);
// The work folder whose name the reply mentions last.
std::optional<fs::path> find_mentioned_project(const fs::path& works_root, std::string_view reply);
// Deletes _*.js/_*.sh/_*.ps1/_*.txt, extract_*, temp_* and tmp_* files of a project folder.
unsigned cleanup_temp_files(const fs::path& project_dir);

// Removes the regular files directly in `dir` whose lower-cased name `pick` selects, logging
// "  rm " + path for each; returns how many went.
unsigned remove_files_named(const fs::path& dir, bool (*pick)(std::string_view lower_name));

} // namespace pebblix::works
