#pragma once
// Temporary siblings that an interrupted rewrite leaves behind.
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/folders.hpp"
#include "platform/time.hpp"

namespace pebblix::dream {

// Whether a name in a work folder is one of the program's own temporary files: a unique sibling
// ("<target>.<pid>.<ns>.<n>.tmp") or a fixed sibling of the key-value store or the to-do list.
// Anything else there is the child's.
bool is_own_work_tmp_name(std::string_view name);

// Unlinks the entries of `dir` that `ours` takes for temporary files and that were last written
// more than 300 s before `now` (a time in the future is kept: the clock may have been put back).
// A folder so named is not removed. `seen` gets each such name (lossy UTF-8), removed or not.
void remove_stale_tmp_files(const std::filesystem::path& dir, platform::TimePoint now,
                            const std::function<bool(std::string_view name)>& ours,
                            const std::function<void(std::string_view name)>& seen = {});

// The clean-up of the data folder at start-up: every name ending in ".tmp" (the folder is the
// program's own). Never fails.
void cleanup_tmp_orphans(const platform::Clock& clock, const platform::Paths& at);

// The same in each folder of the works root (a killed process's siblings), links skipped, for
// the program's own names only. Never fails.
void cleanup_work_tmp_orphans(const platform::Clock& clock, const platform::Paths& at);

} // namespace pebblix::dream
