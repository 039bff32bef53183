#pragma once
// The compaction record: the history summary that later direct turns send in
// place of the older messages. Kept in the application state and in
// summary.json.
#include <cstdint>
#include <optional>
#include <string>

namespace pebblix::turn {

struct SavedSummary {
  uint64_t compacted_at_len = 0; // the message count of the turn that made the summary
  std::optional<std::string> summary_block;
  uint64_t kept_tail_len = 0; // written as 4; never read back
  bool operator==(const SavedSummary&) const = default;
};

} // namespace pebblix::turn
