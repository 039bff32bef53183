#include "store/state_file.hpp"

#include <fcntl.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "store/sqlite.hpp"

namespace pebblix::store {
namespace {

// The files SQLite pairs with a database by name: left beside a new file, a journal or a WAL
// of the old one would be played into it.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

std::string display(const fs::path& p) {
  return platform::lossy_utf8(p.native());
}

bool name_taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

StoreError move_error(const fs::path& from, int err) {
  return StoreError(platform::errno_text(err))
      .context(fmt::format("failed to set aside {}", display(from)));
}

} // namespace

StateFileCheck check_state_file(const fs::path& db_path) {
  using Kind = StateFileCheck::Kind;
  struct stat st {};
  if (::lstat(db_path.c_str(), &st) != 0)
    // Absent: a new file. Any other answer is the opening's to report.
    return {};
  if (!S_ISREG(st.st_mode))
    return {Kind::Broken, "not a regular file"};
  if (marked_damaged(db_path))
    return {Kind::Broken, "found damaged in an earlier session"};
  // A marker left for a file no longer there.
  clear_damage_marker(db_path);
  auto db = Connection::open(db_path);
  if (!db)
    return {Kind::Failed, db.error().full()};
  // Closing would otherwise fold a WAL beside the file into it and delete the WAL: whatever is
  // set aside must be kept as it was found.
  if (sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
    return {Kind::Failed, db->last_error()};
  // Reading the schema reads the header and the schema's pages.
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db->handle(), "PRAGMA schema_version", -1, &raw, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE)
      rc = SQLITE_OK;
  }
  std::string message = db->last_error();
  sqlite3_finalize(raw);
  switch (rc & 0xff) {
  case SQLITE_OK:
    return {};
  case SQLITE_NOTADB:
  case SQLITE_CORRUPT:
    // The check leaves no trace: setting the file aside is the caller's.
    clear_damage_marker(db_path);
    return {Kind::Broken, std::move(message)};
  default:
    return {Kind::Failed, std::move(message)};
  }
}

StoreResult<fs::path> set_aside_state_file(const fs::path& db_path, platform::TimePoint now) {
  const std::string base =
      db_path.native() + ".broken-" + platform::format_utc(now, "%Y%m%dT%H%M%SZ");
  for (int n = 1; n <= 1000; ++n) {
    const fs::path kept(n == 1 ? base : fmt::format("{}-{}", base, n));
    bool taken = name_taken(kept);
    for (const char* c : kCompanions)
      taken = taken || name_taken(with_suffix(kept, c));
    if (taken)
      continue;
    if (::renameat2(AT_FDCWD, db_path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST)
        continue;
      return std::unexpected(move_error(db_path, errno));
    }
    for (const char* c : kCompanions) {
      const fs::path from = with_suffix(db_path, c);
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, with_suffix(kept, c).c_str(),
                      RENAME_NOREPLACE) != 0 &&
          errno != ENOENT)
        return std::unexpected(move_error(from, errno));
    }
    clear_damage_marker(db_path);
    return kept;
  }
  return std::unexpected(StoreError("every name is taken")
                             .context(fmt::format("failed to set aside {}", display(db_path))));
}

PageCheck check_every_page(const fs::path& db_path, std::stop_token stop) {
  using Kind = PageCheck::Kind;
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {Kind::Unchecked, "no file"};
  auto db = Connection::open(db_path);
  if (!db)
    return {db.error().damaged ? Kind::Damaged : Kind::Unchecked, db.error().full()};
  (void)sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3* handle = db->handle();
  std::stop_callback interrupt(stop, [handle] { sqlite3_interrupt(handle); });
  auto st_check = db->prepare("PRAGMA quick_check(20)");
  if (!st_check)
    return {st_check.error().damaged ? Kind::Damaged : Kind::Unchecked, st_check.error().full()};
  std::string found;
  for (;;) {
    // An interrupt before the first step is forgotten by SQLite.
    if (stop.stop_requested())
      return {Kind::Unchecked, "stopped"};
    auto row = st_check->step();
    if (!row)
      return {row.error().damaged ? Kind::Damaged : Kind::Unchecked, row.error().full()};
    if (!*row)
      break;
    auto text = st_check->column_text_lossy(0);
    const std::string line = text ? *text : std::string("?");
    if (found.empty() && line == "ok")
      return {};
    if (!found.empty())
      found += "; ";
    found += line;
  }
  if (found.empty())
    return {Kind::Unchecked, "no answer"};
  return {Kind::Damaged, std::move(found)};
}

StoreResult<OpenedStore>
open_state_store(const fs::path& db_path, const platform::Clock& clock,
                 const std::function<StoreResult<void>(StateStore&)>& prepare) {
  std::optional<fs::path> kept;
  std::string reason;
  // Damage may show only in a read after the header's (a table's page): once, the file goes
  // aside as a damaged header would, and the start begins again on a new one.
  bool damaged = false;
  for (int attempt = 0;; ++attempt) {
    // Set aside even where no marker could be left (a read-only folder keeps the file then).
    StateFileCheck check =
        damaged ? StateFileCheck{StateFileCheck::Kind::Broken, reason} : check_state_file(db_path);
    if (check.kind == StateFileCheck::Kind::Failed)
      return std::unexpected(
          StoreError(std::move(check.reason))
              .context(fmt::format("failed to open state db {}", display(db_path))));
    if (check.kind == StateFileCheck::Kind::Broken) {
      auto moved = set_aside_state_file(db_path, clock.now());
      if (!moved)
        return std::unexpected(std::move(moved.error()));
      kept = std::move(*moved);
      reason = std::move(check.reason);
    }
    StoreResult<StateStore> store = StateStore::open(db_path, clock);
    if (store && prepare)
      if (auto p = prepare(*store); !p)
        store = std::unexpected(std::move(p.error()));
    if (store)
      return OpenedStore{std::move(*store), std::move(kept), std::move(reason)};
    // The marker the failure left makes the next check set the file aside.
    if (!store.error().damaged || attempt > 0)
      return std::unexpected(std::move(store.error()));
    damaged = true;
    reason = store.error().full();
  }
}

} // namespace pebblix::store
