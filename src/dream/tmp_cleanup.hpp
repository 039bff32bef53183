#pragma once

namespace pebblix::dream {

// Removes "*.tmp" files older than 300 s from ~/.pebblix, which an interrupted rewrite leaves.
// Never fails.
void cleanup_tmp_orphans();

} // namespace pebblix::dream
