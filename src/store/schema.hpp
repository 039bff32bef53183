#pragma once
// The schema of state.db and its migration, kept in PRAGMA user_version: 0 for a new file, 1 with
// the thread schema, 2 with the workflow trace tables as well.
#include <cstdint>

#include "store/sqlite.hpp"

namespace pebblix::store {

[[nodiscard]] StoreResult<int32_t> read_user_version(Connection& db);
// 0 runs both scripts, 1 the second one; any other version (2, higher, negative) runs nothing.
[[nodiscard]] StoreResult<void> migrate(Connection& db);

} // namespace pebblix::store
