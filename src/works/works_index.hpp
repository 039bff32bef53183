#pragma once
// What an agent turn reads of the works root before it starts (the recent works, the reviews and
// the projects' snapshot), kept between turns so that a turn does not visit every work.
//
// An inotify watch on the root and on every folder the snapshot lists tells which works changed,
// whoever changed them; only those are read again. A link in the root, a work's review.md that is
// a link, a folder that cannot be watched and everything after a lost event (the kernel's queue
// overflowed, the root replaced) are read as the walks read them. Changes inotify cannot see are
// not seen: a file written through a hard link from outside the root, or through a shared memory
// mapping.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/time.hpp"
#include "works/touched_projects.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

class WorksIndex {
public:
  WorksIndex();
  ~WorksIndex();
  WorksIndex(const WorksIndex&) = delete;
  WorksIndex& operator=(const WorksIndex&) = delete;

  // The same text as recent_works_block, project_reviews_block and snapshot_project_mtimes of
  // the root give. A root other than the last one asked about starts the index afresh.
  std::string recent_works_block(const fs::path& works_root, size_t limit,
                                 const platform::Clock& clock);
  std::string project_reviews_block(const fs::path& works_root,
                                    const std::optional<std::string>& current_project_dir);
  ProjectSnapshot snapshot(const fs::path& works_root);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace pebblix::works
