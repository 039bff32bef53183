#include <system_error>

#include "memory/dispatch_tags.hpp"
#include "works/works_root.hpp"

namespace pebblix::memory {

// The one place that decides whether a TODO may go to a project's own list.
std::optional<std::filesystem::path> todo_project_folder(std::string_view project,
                                                         const platform::Paths& paths) {
  auto root = works::works_root_dir(paths);
  if (!root)
    return std::nullopt;
  auto folder = works::validate_project_dir((*root / std::string(project)).string(), paths);
  if (!folder)
    return std::nullopt;
  // "" or "." names the works root itself: a list there shows for no project and goes with
  // clear_all_works, so it is no project.
  auto canonical_root = works::canonical_path(*root);
  if (!canonical_root || *folder == *canonical_root)
    return std::nullopt;
  return *folder;
}

} // namespace pebblix::memory
