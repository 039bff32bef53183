/*
 * Wraps SQLite's C calls so that handles free themselves, failures come back as StoreError values
 * and a damaged database file is remembered across restarts. A Connection prepares Statements,
 * which are bound, stepped and read column by column, while a Transaction sends BEGIN, COMMIT and
 * ROLLBACK through the connection's exec. Failures of opening, exec, preparing and stepping pass
 * through sqlite_error, which on damage writes a marker holding the file's identity;
 * marked_damaged later compares it with the file at the path. SQLite's own mutexes are off, so a
 * connection and its statements must not be used by two threads at once.
 */
#include "store/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace pebblix::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;

std::string storage_class_name(int type) {
  switch (type) {
  case SQLITE_INTEGER:
    return "Integer";
  case SQLITE_FLOAT:
    return "Real";
  case SQLITE_TEXT:
    return "Text";
  case SQLITE_BLOB:
    return "Blob";
  default:
    return "Null";
  }
}

bool is_damage(int rc) {
  // Extended result codes carry the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xff is 11, SQLITE_CORRUPT.
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// Which file: its inode, and its birth time where the file system keeps one, so that a file put
// in place of a deleted one under the same inode number is another file.
std::optional<platform::FileIdentity> file_id(const std::filesystem::path& p) {
  // O_PATH identifies the file without opening its content. Closing an ordinary descriptor would
  // also drop the POSIX locks this process holds on the file, which SQLite's locking on Unix
  // relies on.
  platform::UniqueFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  auto id = platform::file_identity(fd.get());
  return id ? std::optional(*id) : std::nullopt;
}

// Remembers, beside the file, which file it was: the next start sets that one aside, and never a
// file put in its place since.
void mark_damaged(sqlite3* db) {
  // A temporary or in-memory database has no file name, so there is nothing to mark.
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0')
    return;
  const std::filesystem::path file(name);
  auto id = file_id(file);
  if (!id)
    return;
  const std::filesystem::path marker = damage_marker_path(file);
  // A symlink under the marker's name is not followed, and a FIFO there makes the open return
  // instead of waiting for a reader. O_TRUNC drops an older marker, so one file is named at a
  // time.
  int fd = ::open(marker.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    platform::logf("⚠️ 没能记下损坏的 state.db ({}): {}", marker.string(),
                   platform::errno_text(errno));
    return;
  }
  struct stat st {};
  // Device, inode, birth seconds and birth nanoseconds, as in "8 131 90 5". marked_damaged scans
  // the same four fields in the same order, so the two formats have to change together.
  const std::string text =
      fmt::format("{} {} {} {}\n", id->dev, id->ino, id->birth_sec, id->birth_nsec);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    platform::logf("⚠️ 没能记下损坏的 state.db ({})", marker.string());
  ::close(fd);
}

// SQLite's message for `rc`. Damage marks the file, and the connection closes without folding
// its WAL into the damaged file: what is set aside is kept as it was found.
StoreError sqlite_error(sqlite3* db, int rc, std::string message) {
  if (!is_damage(rc) || db == nullptr)
    return StoreError(std::move(message));
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  mark_damaged(db);
  return StoreError(std::move(message), true);
}

std::string prefixed(bool damaged, std::string text) {
  return damaged ? std::string(kStoreBrokenPrefix) + text : text;
}

} // namespace

std::string StoreError::outermost() const {
  return prefixed(damaged, chain.empty() ? std::string() : chain.front());
}

// Joins the chain from its front: "open state.db" and "disk I/O error" give "open state.db: disk
// I/O error", where outermost gives just "open state.db". The damage prefix goes on once, ahead of
// the whole text.
std::string StoreError::full() const {
  std::string out;
  for (const auto& c : chain) {
    if (!out.empty())
      out += ": ";
    out += c;
  }
  return prefixed(damaged, std::move(out));
}

std::filesystem::path damage_marker_path(const std::filesystem::path& db_path) {
  return std::filesystem::path(db_path.native() + ".damaged");
}

// Doubt counts as false: a marker that is absent, empty or not four numbers, or a database file
// whose identity cannot be read or differs.
bool marked_damaged(const std::filesystem::path& db_path) {
  const std::filesystem::path marker = damage_marker_path(db_path);
  int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  // Zero-filled and read one byte short, so the text stays NUL-terminated for sscanf. Four numbers
  // of up to 20 characters with their separators take 84 bytes, which fits in 127.
  char buf[128] = {};
  struct stat st {};
  ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, buf, sizeof buf - 1) : -1;
  ::close(fd);
  unsigned long long dev = 0, ino = 0, birth_nsec = 0;
  long long birth_sec = 0;
  if (n <= 0 || std::sscanf(buf, "%llu %llu %lld %llu", &dev, &ino, &birth_sec, &birth_nsec) != 4)
    return false;
  auto id = file_id(db_path);
  return id && id->dev == dev && id->ino == ino && id->birth_sec == birth_sec &&
         id->birth_nsec == birth_nsec;
}

void clear_damage_marker(const std::filesystem::path& db_path) {
  ::unlink(damage_marker_path(db_path).c_str());
}

// Connection

StoreResult<Connection> Connection::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // SQLite takes a C string, so a name made of a, NUL and b would open the file a.
  if (native.find('\0') != std::string::npos)
    return std::unexpected(StoreError("path contains a NUL character"));
  if (!platform::is_valid_utf8(native))
    return std::unexpected(StoreError("path is not valid UTF-8"));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      native.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and null when it could not
    // allocate one. The message and the file name come from that handle, so both are used before
    // sqlite3_close.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    StoreError e = sqlite_error(db, rc, std::move(msg));
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  Connection c(db);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK)
    return std::unexpected(StoreError(c.last_error()));
  // SQLite reads the file lazily, so damage usually shows at the first statement that touches it
  // rather than here.
  return c;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  // Moving onto itself would close the handle being kept. Otherwise the old handle is closed
  // first, and o is left null so that its destructor closes nothing.
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

// Statements are finalised by their own destructors; close_v2 copes with any still alive.
Connection::~Connection() {
  sqlite3_close_v2(db_);
}

// Statements run in turn up to the first failure, and those before it keep their effect unless the
// caller holds a transaction, as run_script does.
StoreResult<void> Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK)
    return {};
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return std::unexpected(sqlite_error(db_, rc, std::move(msg)));
}

StoreResult<int64_t> Connection::pragma_number(std::string_view name) {
  auto st = prepare("PRAGMA " + std::string(name));
  if (!st)
    return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row)
    return std::unexpected(std::move(row.error()));
  if (!*row)
    return std::unexpected(StoreError("PRAGMA " + std::string(name) + " returned no row"));
  return st->column_i64(0);
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed because a string_view need not end in NUL. One statement is compiled;
  // scripts go through exec.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::unexpected(sqlite_error(db_, rc, last_error()));
  }
  // Empty text or a lone comment gives SQLITE_OK with a null statement.
  if (!st)
    return std::unexpected(StoreError("empty statement"));
  return Statement(st);
}

// Rows touched by triggers are not counted: deleting 3 messages also updates chain_generation 3
// times, yet this gives 3. prune_old_messages reads it right after its DELETE, before its UPDATE
// replaces the value.
int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::string Connection::last_error() const {
  return sqlite3_errmsg(db_);
}

// Statement

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(st_);
}

StoreError Statement::bind_error(int index, int rc) const {
  if (rc == SQLITE_RANGE)
    return StoreError(fmt::format("no parameter ?{}", index));
  return StoreError(sqlite3_errmsg(sqlite3_db_handle(st_)));
}

// A statement that has been stepped needs reset before it is bound again; SQLite otherwise refuses
// with SQLITE_MISUSE.
StoreResult<void> Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK)
    return std::unexpected(bind_error(index, rc));
  return {};
}

StoreResult<void> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(st_, index, value);
  if (rc != SQLITE_OK)
    return std::unexpected(bind_error(index, rc));
  return {};
}

StoreResult<void> Statement::bind(int index, std::string_view text) {
  if (!platform::is_valid_utf8(text))
    return std::unexpected(StoreError(fmt::format("parameter ?{} is not valid UTF-8", index)));
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step.
  int rc = sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK)
    return std::unexpected(bind_error(index, rc));
  return {};
}

StoreResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(st_, index);
  if (rc != SQLITE_OK)
    return std::unexpected(bind_error(index, rc));
  return {};
}

StoreResult<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  sqlite3* db = sqlite3_db_handle(st_);
  return std::unexpected(sqlite_error(db, rc, sqlite3_errmsg(db)));
}

StoreResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r)
      return std::unexpected(std::move(r.error()));
    if (!*r)
      return {};
  }
}

void Statement::reset() {
  // The result repeats the error of the last step, which step has already returned, so it is
  // dropped.
  sqlite3_reset(st_);
}

// Describes the value in the current row: text in column 2, created_at, read by column_i64 gives
// "invalid column type Text at index 2 (created_at), expected Integer".
StoreError Statement::type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(st_, col);
  return StoreError(fmt::format("invalid column type {} at index {} ({}), expected {}",
                                storage_class_name(sqlite3_column_type(st_, col)), col,
                                name ? name : "?", wanted));
}

bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(st_, col) == SQLITE_NULL;
}

StoreResult<int64_t> Statement::column_i64(int col) const {
  // Without this test SQLite would convert silently, and the text abc would read as 0.
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER)
    return std::unexpected(type_error(col, "Integer"));
  return sqlite3_column_int64(st_, col);
}

StoreResult<std::optional<int64_t>> Statement::column_opt_i64(int col) const {
  if (column_is_null(col))
    return std::optional<int64_t>{};
  auto v = column_i64(col);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return std::optional<int64_t>{*v};
}

StoreResult<std::string> Statement::column_text_lossy(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT)
    return std::unexpected(type_error(col, "Text"));
  // The pointer is fetched before the byte count, so the count belongs to the UTF-8 form. It goes
  // stale at the next step, reset or finalize, so the text is copied out.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return platform::lossy_utf8(
      std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col))));
}

StoreResult<std::string> Statement::column_text(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT)
    return std::unexpected(type_error(col, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  if (!platform::is_valid_utf8(s)) {
    const char* name = sqlite3_column_name(st_, col);
    return std::unexpected(
        StoreError(fmt::format("invalid UTF-8 in column {} ({})", col, name ? name : "?")));
  }
  return s;
}

StoreResult<std::optional<std::string>> Statement::column_opt_text(int col) const {
  if (column_is_null(col))
    return std::optional<std::string>{};
  auto v = column_text(col);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return std::optional<std::string>{std::move(*v)};
}

// Transaction

StoreResult<Transaction> Transaction::begin(Connection& db) {
  if (auto r = db.exec("BEGIN DEFERRED"); !r)
    return std::unexpected(std::move(r.error()));
  return Transaction(db);
}

StoreResult<Transaction> Transaction::begin_immediate(Connection& db) {
  // The guard is made after BEGIN succeeds, so a failed BEGIN leaves no destructor that would send
  // ROLLBACK.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r)
    return std::unexpected(std::move(r.error()));
  return Transaction(db);
}

StoreResult<void> Transaction::commit() {
  if (!db_)
    return std::unexpected(StoreError("transaction already finished"));
  if (auto r = db_->exec("COMMIT"); !r)
    return r; // still open: the destructor rolls it back
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!db_)
    return;
  // Some failures (a full disk, an interrupt) end the transaction themselves.
  if (!sqlite3_get_autocommit(db_->handle()))
    (void)db_->exec("ROLLBACK");
  // Cleared even when ROLLBACK failed, so the destructor does not try again.
  db_ = nullptr;
}

Transaction::~Transaction() {
  rollback();
}

} // namespace pebblix::store
