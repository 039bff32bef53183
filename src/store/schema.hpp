#pragma once
// The schema of state.db and its migration, kept in PRAGMA user_version: 0 for a new file, 1 with
// the thread schema, 2 with the workflow trace tables as well, 3 with the chain counts kept in the
// file and the triggers that date them.
#include <cstdint>

#include "store/sqlite.hpp"

namespace pebblix::store {

[[nodiscard]] StoreResult<int32_t> read_user_version(Connection& db);
// Each script the file's version lacks, in order (0 runs all three, 2 the last one); any other
// version (3, higher, negative) runs nothing.
[[nodiscard]] StoreResult<void> migrate(Connection& db);

} // namespace pebblix::store
