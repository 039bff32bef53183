#include "store/state_store.hpp"

namespace pebblix::store {

std::string StoreError::full() const {
  std::string out;
  for (const auto& c : chain) {
    if (!out.empty()) out += ": ";
    out += c;
  }
  return out;
}

// Placeholder bodies until the store lands: they keep the program's start-up path whole.
StoreResult<StateStore> StateStore::open(const fs::path& db_path) {
  return StateStore(db_path, db_path.parent_path() / "session_index.jsonl");
}
StoreResult<void> StateStore::upsert_thread(const ThreadMetadata&) { return {}; }
StoreResult<std::optional<ThreadMetadata>> StateStore::get_thread(const std::string&) {
  return std::nullopt;
}

}  // namespace pebblix::store
