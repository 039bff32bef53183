#pragma once
// The saved history summary that the direct turn's compaction keeps in summary.json.
#include <string>

namespace pebblix::turn {

struct Saved {
  std::string summary;
};

// Always yields a record (an empty one when there is none yet).
Saved load_saved_summary();

} // namespace pebblix::turn
