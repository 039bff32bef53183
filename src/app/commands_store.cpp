// Bodies of the history commands.
#include "app/app_state.hpp"
#include "app/command_bodies.hpp"
#include "store/history.hpp"

namespace pebblix::app::bodies {

AppResult<std::vector<store::HistoryTurn>> load_history_page(Ctx& c, uint64_t offset,
                                                             uint64_t limit) {
  auto lock = c.state.store.lock();
  if (!lock)
    return std::unexpected(AppError::db_op(lock.error()));
  c.state.broken_store.page_listens(c.events);
  auto page = store::load_history_page(**lock.value(), offset, limit);
  if (!page)
    return std::unexpected(AppError::db_op(page.error().outermost()));
  return std::move(*page);
}

AppResult<uint64_t> prune_old_messages(Ctx& c, int64_t before_id) {
  // Before the path: a prune of nothing must not even create the data folder.
  if (before_id < 1)
    return 0;
  auto db = state_db_path(c.state.services.paths);
  if (!db)
    return std::unexpected(AppError::db_op("DB path: " + db.error()));
  // Held as the store's own writes are, and under the same guard.
  auto lock = c.state.store.lock();
  if (!lock)
    return std::unexpected(AppError::db_op(lock.error()));
  if (auto w = (***lock).wait_for_writes(); !w)
    return std::unexpected(AppError::db_op(w.error().full()));
  auto n = store::prune_old_messages(*db, before_id);
  if (!n)
    return std::unexpected(AppError::db_op(n.error().full()));
  return *n;
}

} // namespace pebblix::app::bodies
