/*
 * Returns a value-initialised record without reading anything from disk.
 */
#include "turn/compaction_record.hpp"

namespace pebblix::turn {

Saved load_saved_summary() {
  return {};
}

} // namespace pebblix::turn
