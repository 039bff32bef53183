#pragma once
// Temporary siblings that an interrupted rewrite leaves behind.
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/folders.hpp"
#include "platform/time.hpp"

namespace pebblix::dream {

// Unlinks the entries of `dir` whose names end in ".tmp" and that were last written more than
// 300 s before `now` (a time in the future is kept: the clock may have been put back). A folder
// so named is not removed. `seen` gets each such name (lossy UTF-8), removed or not.
void remove_stale_tmp_files(const std::filesystem::path& dir, platform::TimePoint now,
                            const std::function<void(std::string_view name)>& seen = {});

// The clean-up of the data folder at start-up. Never fails.
void cleanup_tmp_orphans(const platform::Clock& clock, const platform::Paths& at);

// The same in each folder of the works root (a killed process's unique siblings), links
// skipped. Never fails.
void cleanup_work_tmp_orphans(const platform::Clock& clock, const platform::Paths& at);

} // namespace pebblix::dream
