#pragma once
// The walk from a thread's leaf back along the parent links, shared by the listing, the count and
// the history page.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "store/state_store.hpp"

namespace pebblix::store {

// The deepest depth a listing with `limit` reaches (the leaf is depth 0): limit − 1, or 499 when
// there is no limit or it is beyond the signed 64-bit range. A limit of 0 gives −1, which still
// yields the leaf.
int64_t chain_depth_bound(std::optional<uint64_t> limit);

// Calls `on_row` for each row from the leaf (depth 0) back to `max_depth`, with the statement on
// that row. The walk follows parent links across threads and ends at a missing row, at the depth
// bound, or before the first row it has already passed, so a cycle of links ends it too.
[[nodiscard]] StoreResult<void>
walk_chain(Connection& db, const std::string& thread_id, int64_t max_depth,
           const std::function<StoreResult<void>(const Statement& row, uint64_t depth)>& on_row);

// Reads and checks every row the walk passes and keeps those with from_depth <= depth < to_depth,
// oldest first.
[[nodiscard]] StoreResult<std::vector<MessageRecord>>
read_chain(Connection& db, const std::string& thread_id, int64_t max_depth, uint64_t from_depth,
           uint64_t to_depth);

} // namespace pebblix::store
