/*
 * Makes sure the store holds the thread row "main", building it from fixed values, the clock and
 * the working directory when a lookup finds none.
 */
#include "app/main_thread.hpp"

#include "platform/fs.hpp"

namespace pebblix::app {

store::ThreadMetadata main_thread_row(int64_t now, std::filesystem::path cwd) {
  store::ThreadMetadata t;
  t.id = "main";
  t.preview = "(空)";
  t.ephemeral = false;
  t.model_provider = "deepseek";
  t.created_at = now;
  t.updated_at = now;
  t.status = store::ThreadStatus::Running;
  t.cwd = std::move(cwd);
  t.cli_version = "pebblix-desktop-1.2.0";
  t.source = store::ThreadSource::Interactive;
  t.title = "Pebblix Zuva";
  t.archived = false;
  t.memory_mode = "local";
  return t;
}

store::StoreResult<void> ensure_main_thread(store::StateStore& store,
                                            const platform::Clock& clock) {
  auto existing = store.get_thread("main");
  // The outer result tells of a failed lookup, the inner value of a row found. A failed lookup
  // must not pass for a missing row, or the upsert below could overwrite an existing one.
  if (!existing)
    return std::unexpected(std::move(existing.error()));
  if (*existing)
    return {};
  auto now = platform::unix_seconds(clock.now());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec)
    return std::unexpected(store::StoreError(platform::io_error_text(ec)));
  return store.upsert_thread(main_thread_row(now, cwd));
}

} // namespace pebblix::app
