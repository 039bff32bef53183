#pragma once
// A thin RAII layer over SQLite: one connection, its prepared statements and a transaction guard.
// Every failure is a StoreError whose one text is SQLite's own message (or the wrapper's short
// English text); callers add their context with `.context(...)`.
//
//   auto db = Connection::open(path);                    // the store's flags and busy time-out
//   auto tx = Transaction::begin_immediate(*db);         // BEGIN IMMEDIATE, rolled back unless
//   auto st = db->prepare("UPDATE t SET a = ?1 WHERE b = ?2");  // committed
//   st->bind(1, std::optional<int64_t>{}); st->bind(2, id); st->run();
//   tx->commit();
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/store_error.hpp"

namespace pebblix::store {

class Statement;

// Every failure whose SQLite code says the file's content is damaged (CORRUPT, NOTADB) leaves a
// marker beside the file naming it, and the store's next start sets that file aside.
[[nodiscard]] std::filesystem::path damage_marker_path(const std::filesystem::path& db_path);
// True when the marker names the file now at `db_path`.
[[nodiscard]] bool marked_damaged(const std::filesystem::path& db_path);
void clear_damage_marker(const std::filesystem::path& db_path);

class Connection {
public:
  // Opens `path` read-write, creating it, with URI names allowed and no mutex, and a busy
  // time-out of 5000 ms. A path that is not valid UTF-8 or holds a NUL is refused before SQLite
  // sees it. Issues no pragma.
  [[nodiscard]] static StoreResult<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters; rows are discarded.
  [[nodiscard]] StoreResult<void> exec(const std::string& sql);
  [[nodiscard]] StoreResult<Statement> prepare(std::string_view sql);
  // The number a pragma such as "user_version" reads as.
  [[nodiscard]] StoreResult<int64_t> pragma_number(std::string_view name);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // SQLite's message for the last failure on this connection.
  std::string last_error() const;
  sqlite3* handle() const { return db_; }

private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A prepared statement. Parameters are numbered from 1, result columns from 0.
class Statement {
public:
  Statement(Statement&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] StoreResult<void> bind(int index, int64_t value);
  [[nodiscard]] StoreResult<void> bind(int index, int value) { return bind(index, int64_t{value}); }
  [[nodiscard]] StoreResult<void> bind(int index, bool value) {
    return bind(index, int64_t{value ? 1 : 0});
  }
  [[nodiscard]] StoreResult<void> bind(int index, double value);
  // Text must be valid UTF-8: what the store writes it must be able to read back.
  [[nodiscard]] StoreResult<void> bind(int index, std::string_view text);
  [[nodiscard]] StoreResult<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] StoreResult<void> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] StoreResult<void> bind_null(int index);
  // None binds NULL.
  template <typename T> StoreResult<void> bind(int index, const std::optional<T>& value) {
    if (!value)
      return bind_null(index);
    return bind(index, *value);
  }

  // True when a row is ready, false when the statement has finished.
  [[nodiscard]] StoreResult<bool> step();
  // Steps to the end (statements without rows, or whose rows do not matter).
  [[nodiscard]] StoreResult<void> run();
  // Back to before the first step; the bindings stay.
  void reset();

  // Typed readers of the current row. Each fails on NULL or a value of another storage class;
  // text must be valid UTF-8. The opt_ forms read NULL as none.
  [[nodiscard]] StoreResult<int64_t> column_i64(int col) const;
  [[nodiscard]] StoreResult<std::optional<int64_t>> column_opt_i64(int col) const;
  [[nodiscard]] StoreResult<std::string> column_text(int col) const;
  [[nodiscard]] StoreResult<std::optional<std::string>> column_opt_text(int col) const;
  // Text whose bytes are not valid UTF-8 (an older build, a hand edit, a disk fault) is read with
  // U+FFFD for each invalid sequence instead of failing; NULL and other classes still fail.
  [[nodiscard]] StoreResult<std::string> column_text_lossy(int col) const;
  bool column_is_null(int col) const;

private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* st) : st_(st) {}
  StoreError bind_error(int index, int rc) const;
  StoreError type_error(int col, const char* wanted) const;
  sqlite3_stmt* st_;
};

// BEGIN DEFERRED (or IMMEDIATE) on creation; ROLLBACK on destruction unless committed. Keeps a
// pointer to the connection, which must stay where it is until the transaction ends.
class Transaction {
public:
  // Only for transactions that never write.
  [[nodiscard]] static StoreResult<Transaction> begin(Connection& db);
  // For every transaction that writes. A deferred one that reads first fails at once with
  // "database is locked" when another connection writes (SQLite skips the busy handler for that
  // lock upgrade); this one takes the write lock at BEGIN, where the busy time-out does wait.
  [[nodiscard]] static StoreResult<Transaction> begin_immediate(Connection& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] StoreResult<void> commit();
  // Explicit rollback; a no-op after commit or an earlier rollback.
  void rollback();

private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_;
};

} // namespace pebblix::store
