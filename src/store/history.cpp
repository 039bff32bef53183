#include "store/history.hpp"

#include <limits>

#include "platform/log.hpp"
#include "store/message_chain.hpp"

namespace pebblix::store {

Json to_json(const HistoryTurn& t) {
  Json j = Json::object();
  j["role"] = t.role;
  j["content"] = t.content;
  j["created_at"] = t.created_at;
  j["id"] = t.id;
  return j;
}

StoreResult<std::vector<HistoryTurn>> load_history_page(StateStore& store, uint64_t offset,
                                                        uint64_t limit) {
  const uint64_t n = offset + limit; // wraps on purpose
  // What a listing with limit n holds, counted in depths from the leaf: [0, n), or [0, 500)
  // beyond the signed range. The page is the part of it at depth offset or more.
  const uint64_t listed =
      n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? kDefaultListLimit : n;
  auto db = store.connection();
  if (!db)
    return std::unexpected(std::move(db.error()));
  // The whole listing is walked and checked even when the page is empty, so a row that breaks
  // the listing breaks every page that reaches it.
  auto rows = read_chain(*db, "main", chain_depth_bound(n), offset, listed);
  if (!rows)
    return std::unexpected(std::move(rows.error()));
  std::vector<HistoryTurn> page;
  page.reserve(rows->size());
  for (auto& m : *rows)
    page.push_back({std::move(m.role), std::move(m.content), m.created_at, m.id});
  return page;
}

StoreResult<uint64_t> prune_old_messages(const std::filesystem::path& db_path, int64_t before_id) {
  if (before_id < 1)
    return 0;
  auto db = Connection::open(db_path);
  if (!db)
    return std::unexpected(std::move(db.error()).context("open state.db"));
  auto tx = Transaction::begin_immediate(*db);
  if (!tx)
    return std::unexpected(std::move(tx.error()).context("DELETE messages"));
  auto st = db->prepare("DELETE FROM messages WHERE thread_id = 'main' AND id <= ?1");
  if (!st)
    return std::unexpected(std::move(st.error()).context("DELETE messages"));
  if (auto b = st->bind(1, before_id); !b)
    return std::unexpected(std::move(b.error()).context("DELETE messages"));
  if (auto r = st->run(); !r)
    return std::unexpected(std::move(r.error()).context("DELETE messages"));
  const auto n = static_cast<uint64_t>(db->changes());
  // A leaf left naming a deleted row would hang the next message below a ghost.
  if (auto r = db->exec("UPDATE threads SET current_leaf_id = NULL WHERE id = 'main' AND "
                        "current_leaf_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM messages "
                        "WHERE messages.id = threads.current_leaf_id)");
      !r)
    return std::unexpected(std::move(r.error()).context("clear current_leaf_id"));
  if (auto r = tx->commit(); !r)
    return std::unexpected(std::move(r.error()).context("DELETE messages"));
  platform::logf("→ prune_old_messages: 删除了 thread=main 的 id ≤ {} 共 {} 条", before_id, n);
  return n;
}

} // namespace pebblix::store
