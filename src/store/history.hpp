#pragma once
// The history commands' work on the thread "main": one page of earlier messages, and pruning.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "store/state_store.hpp"

namespace pebblix::store {

// One entry of a history page.
struct HistoryTurn {
  std::string role;
  std::string content;
  int64_t created_at = 0;
  int64_t id = 0; // lets the chat drop a message it already shows

  bool operator==(const HistoryTurn&) const = default;
};

// {"role","content","created_at","id"} in that order.
Json to_json(const HistoryTurn& t);

// Skips the `offset` newest messages of the chain of "main" and returns up to `limit` of the ones
// before them, oldest first. offset + limit wraps around like unsigned 64-bit arithmetic; beyond
// the signed 64-bit range the listing's default bound of 500 applies.
[[nodiscard]] StoreResult<std::vector<HistoryTurn>>
load_history_page(StateStore& store, uint64_t offset, uint64_t limit);

// Deletes the messages of "main" with an id up to `before_id` on a connection of its own and
// returns how many went; nothing happens for an id below 1. One writing transaction: when the leaf
// went too, it is cleared, so the history lists empty and the next message starts a fresh chain;
// the parent links of the remaining messages stay, so the history ends at the oldest one left.
// Errors: "open state.db", "DELETE messages" or "clear current_leaf_id" over SQLite's text.
[[nodiscard]] StoreResult<uint64_t> prune_old_messages(const std::filesystem::path& db_path,
                                                       int64_t before_id);

} // namespace pebblix::store
