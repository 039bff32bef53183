/*
 * Keeps threads and their message trees in an SQLite file, with a JSON-lines index of threads
 * beside it. A message row points to its parent and a thread row points to its current leaf, so a
 * conversation is read by walking from the leaf up through the parents. Thread reads and listings
 * open a connection of their own, while appending and counting share the one in Counts, under its
 * mutex. Both structs sit behind shared pointers, so copies of a store share them. Upserts and
 * appends first go through wait_for_writes, which blocks while a check of the file is pending and,
 * if it found damage, puts a new file in place; they must therefore open or fetch their connection
 * only after it returns.
 */
#include "store/state_store.hpp"

#include <fcntl.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"
#include "platform/unique_fd.hpp"
#include "store/message_chain.hpp"
#include "store/schema.hpp"
#include "store/state_file.hpp"

namespace pebblix::store {
namespace {

// Indexed by the numeric value of ThreadStatus: to_text and parse_thread_status both cast between
// position and enum, so the order here must follow the enum's. These words are also what the
// status column stores, so changing one makes rows already written with it parse as Idle.
constexpr std::array<std::string_view, 6> kStatusTexts = {"running", "idle",   "completed",
                                                          "failed",  "paused", "archived"};
// Indexed by the numeric value of ThreadSource, under the same rule as the status texts; a word
// not listed here reads back as Unknown.
constexpr std::array<std::string_view, 5> kSourceTexts = {"interactive", "resume", "fork", "api",
                                                          "unknown"};

std::string display(const fs::path& p) {
  return platform::lossy_utf8(p.native());
}

// Moves the error out of a failed result and adds context to that same error, rather than building
// a new one from its text. Only for results known to hold an error; the result is spent
// afterwards.
template <typename T> std::unexpected<StoreError> fail(StoreResult<T>&& r, std::string context) {
  return std::unexpected(std::move(r.error()).context(std::move(context)));
}

StoreError io_error(const std::error_code& ec, std::string context) {
  return StoreError(platform::io_error_text(ec)).context(std::move(context));
}

// An absent path stays absent rather than becoming an empty string. A present one goes through the
// lossy UTF-8 conversion, since it is bound as text.
std::optional<std::string> path_text(const std::optional<fs::path>& p) {
  if (!p)
    return std::nullopt;
  return display(*p);
}

// The walk: each step follows the parent link by primary key. The outer select has no ORDER BY
// so that rows stream out as the walk makes them (leaf first, one row per depth) and the caller
// can stop early; a sort would make SQLite finish the walk before the first row.
constexpr const char* kChainQuery = R"sql(
WITH RECURSIVE chain(depth, id, thread_id, role, content, item_json, created_at, parent_entry_id)
AS (
    SELECT 0, m.id, m.thread_id, m.role, m.content, m.item_json, m.created_at, m.parent_entry_id
    FROM messages AS m
    WHERE m.id = (SELECT current_leaf_id FROM threads WHERE id = ?1)
    UNION ALL
    SELECT c.depth + 1, m.id, m.thread_id, m.role, m.content, m.item_json, m.created_at,
           m.parent_entry_id
    FROM chain AS c JOIN messages AS m ON m.id = c.parent_entry_id
    WHERE c.depth < ?2
)
SELECT id, thread_id, role, content, item_json, created_at, parent_entry_id FROM chain
)sql";

// Column positions in the outer SELECT of kChainQuery, in the same order. Inserting or moving a
// column there without doing so here would make read_message and walk_chain read the wrong values.
enum ChainColumn { kId, kThreadId, kRole, kContent, kItemJson, kCreatedAt, kParent };

// Builds a record from the walk's current row, and must run before the statement steps again. The
// first column that cannot be read or parsed fails the whole record; thread_id serves only the
// error text, as the record's own comes from the row.
StoreResult<MessageRecord> read_message(const Statement& row, const std::string& thread_id) {
  MessageRecord m;
  auto item = row.column_opt_text(kItemJson);
  if (!item)
    return fail(std::move(item), "failed to read item json");
  // A NULL item is a message without a payload, and m.item stays unset. A payload that is present
  // but does not parse is an error, not a missing item.
  if (*item) {
    auto parsed = platform::parse_json_bounded(**item);
    if (!parsed)
      return std::unexpected(
          StoreError(std::move(parsed.error()))
              .context(fmt::format("failed to parse message item json in thread {}", thread_id)));
    m.item = std::move(*parsed);
  }
  auto id = row.column_i64(kId);
  if (!id)
    return fail(std::move(id), "failed to read message id");
  m.id = *id;
  auto tid = row.column_text(kThreadId);
  if (!tid)
    return fail(std::move(tid), "failed to read message thread id");
  m.thread_id = std::move(*tid);
  auto role = row.column_text(kRole);
  if (!role)
    return fail(std::move(role), "failed to read message role");
  m.role = std::move(*role);
  // Lossy, so one damaged message cannot hide every page of the chat; the store's own writes
  // still refuse invalid text.
  auto content = row.column_text_lossy(kContent);
  if (!content)
    return fail(std::move(content), "failed to read message content");
  m.content = std::move(*content);
  auto created = row.column_i64(kCreatedAt);
  if (!created)
    return fail(std::move(created), "failed to read message timestamp");
  m.created_at = *created;
  auto parent = row.column_opt_i64(kParent);
  if (!parent)
    return fail(std::move(parent), "failed to read parent entry id");
  m.parent_entry_id = *parent;
  return m;
}

// The file's chain generation and the count kept for a thread at it. Nothing for a file without
// the kept counts (a version this store does not upgrade).
struct KeptCount {
  int64_t generation = 0;
  // Empty when no count is stored at the current generation, which tells the caller to walk the
  // chain; the generation is still valid then and dates the new count.
  std::optional<uint64_t> count;
};
// Any failure here gives nothing instead of an error, because a kept count only saves a walk and
// the caller can always do that walk.
std::optional<KeptCount> kept_count(Connection& db, const std::string& thread_id) {
  // The LEFT JOIN returns the generation even when the thread has no count, or has one from an
  // older generation: with the file at generation 8 and a count stored at 7, the row is (8, NULL).
  // A stale count is thus never read, without having to be deleted.
  auto st = db.prepare("SELECT g.generation, c.count FROM chain_generation AS g LEFT JOIN "
                       "chain_counts AS c ON c.thread_id = ?1 AND c.generation = g.generation");
  if (!st || !st->bind(1, thread_id))
    return std::nullopt;
  auto row = st->step();
  if (!row || !*row)
    return std::nullopt;
  auto generation = st->column_i64(0);
  auto count = st->column_opt_i64(1);
  // A negative count cannot come from keep_count, so it is treated as nothing kept rather than
  // cast into a huge unsigned number.
  if (!generation || !count || (*count && **count < 0))
    return std::nullopt;
  KeptCount k{*generation, std::nullopt};
  if (*count)
    k.count = static_cast<uint64_t>(**count);
  return k;
}

// Stores the count true at `generation`; a count that cannot be kept is only walked again.
void keep_count(Connection& db, const std::string& thread_id, int64_t generation, uint64_t count) {
  // SQLite integers are signed 64-bit; a larger count would turn negative in the cast below.
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return;
  // One row per thread: a newer count overwrites the older one together with its generation, so
  // the pair always belongs together.
  auto st =
      db.prepare("INSERT INTO chain_counts (thread_id, generation, count) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(thread_id) DO UPDATE SET generation = excluded.generation, "
                 "count = excluded.count");
  if (!st)
    return;
  for (auto b :
       {st->bind(1, thread_id), st->bind(2, generation), st->bind(3, static_cast<int64_t>(count))})
    if (!b)
      return;
  (void)st->run();
}

} // namespace

// The connection that appends and counts reuse, so that they need not open the file each time. The
// mutex guards all the fields and is held for as long as the connection is in use, which also
// makes these operations take turns across copies of the store.
struct StateStore::Counts {
  std::mutex mutex;
  std::optional<Connection> db;
  // Device and inode of the file behind the connection. Comparing them with what db_path_ names
  // now shows whether another file has taken that path since.
  dev_t dev = 0;
  ino_t ino = 0;
};

// Shared state of the wait for a file check. hold_writes sets held; settle_check clears it and
// records the verdict; the first wait_for_writes after a damaged verdict acts on it and stores the
// outcome in replaced, which later callers reuse. The mutex guards every field and stays locked
// during the replacement, so the file is moved once only.
struct StateStore::WriteHold {
  std::mutex mutex;
  std::condition_variable settled_cv;
  bool held = false;
  bool damaged = false;
  // Run on the new store after a replacement, before waiting writers may go on.
  std::function<StoreResult<void>(StateStore&)> prepare;
  // What acting on a damaged answer gave: where the file went, or why it could not go.
  std::optional<StoreResult<fs::path>> replaced;
  // Set once take_replaced has given out the new name of the old file, so that one caller only
  // gets it.
  bool told = false;
};

StateStore::StateStore(fs::path db, fs::path index, const platform::Clock& clock)
    : db_path_(std::move(db)), session_index_path_(std::move(index)), clock_(&clock),
      counts_(std::make_shared<Counts>()), hold_(std::make_shared<WriteHold>()) {}

// From here on, writes through this store and its copies block until settle_check is called;
// whoever calls this must see to it that settle_check follows, whatever the check finds, or the
// writers wait forever.
void StateStore::hold_writes(std::function<StoreResult<void>(StateStore&)> prepare) {
  std::lock_guard lock(hold_->mutex);
  hold_->held = true;
  hold_->prepare = std::move(prepare);
}

// Only records the verdict and wakes the waiters. Setting a damaged file aside is left to the next
// wait_for_writes, so it happens on that caller's thread.
void StateStore::settle_check(bool damaged) {
  {
    std::lock_guard lock(hold_->mutex);
    hold_->held = false;
    hold_->damaged = damaged;
  }
  // All waiters are woken, not one: each of them may go on. It is done after the lock is released,
  // so that a woken thread does not at once block on the mutex.
  hold_->settled_cv.notify_all();
}

// Closes the shared connection, moves the file aside, creates a new store at the same path and
// prepares it. The caller holds h.mutex throughout. The kept path is returned only when all of
// these steps have succeeded.
StoreResult<fs::path> StateStore::replace_damaged(WriteHold& h) {
  {
    // Waits for an append or count still using the connection to finish. The lock order is the
    // hold first, then the counts. The block ends before prepare runs, because prepare may append
    // through a copy sharing these counts, and the mutex cannot be locked twice by one thread.
    std::lock_guard held(counts_->mutex);
    // Closing the last connection would otherwise checkpoint the WAL into the damaged file and
    // delete it; both are to be set aside as they were found.
    if (counts_->db)
      (void)sqlite3_db_config(counts_->db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    counts_->db.reset();
  }
  auto kept = set_aside_state_file(db_path_, clock_->now());
  if (!kept)
    return std::unexpected(std::move(kept.error()));
  // Called for its effect, the creation and migration of a new file at db_path_. The store it
  // returns is not used further: this one keeps the same path and opens its connections by it.
  auto fresh = open(db_path_, *clock_);
  if (!fresh)
    return std::unexpected(std::move(fresh.error()));
  if (h.prepare) {
    // The caller still holds h.mutex, so a write by prepare through this store would lock it again
    // in wait_for_writes and never return. The copy has no hold and its writes go straight
    // through, while it shares the path and the counts.
    StateStore unheld = *this;
    unheld.hold_.reset();
    if (auto p = h.prepare(unheld); !p)
      return std::unexpected(std::move(p.error()));
  }
  return kept;
}

StoreResult<void> StateStore::wait_for_writes() {
  // No hold at all is the copy made in replace_damaged, which writes while everyone else waits.
  if (!hold_)
    return {};
  WriteHold& h = *hold_;
  std::unique_lock lock(h.mutex);
  // The predicate is checked before sleeping, so a store that was never held, or is already
  // settled, passes at once; it also covers spurious wake-ups.
  h.settled_cv.wait(lock, [&] { return !h.held; });
  if (!h.damaged)
    return {};
  // Tried once: a failure is stored like a success, and every later writer gets that same answer
  // without moving anything again.
  if (!h.replaced)
    h.replaced = replace_damaged(h);
  // The stored error must stay for later callers, so a new one is built from its full text, marked
  // as damage by the second argument.
  if (!*h.replaced)
    return std::unexpected(StoreError(h.replaced->error().full(), true)
                               .context("failed to set the damaged store aside"));
  return {};
}

// Unlike wait_for_writes this does not wait for the check, only for the mutex. A damaged verdict
// nobody has acted on yet still counts as held, since the file at the path is then the damaged
// one.
bool StateStore::writes_held() const {
  if (!hold_)
    return false;
  std::lock_guard lock(hold_->mutex);
  return hold_->held || (hold_->damaged && !hold_->replaced);
}

// Waits for the check to settle and may itself carry out the replacement, so it can block for as
// long as the check runs. Gives the path the old file was moved to, once; a sound file, a failed
// replacement or a second call gives nothing.
std::optional<fs::path> StateStore::take_replaced() {
  if (!hold_)
    return std::nullopt;
  (void)wait_for_writes();
  std::lock_guard lock(hold_->mutex);
  if (!hold_->replaced || !*hold_->replaced || hold_->told)
    return std::nullopt;
  hold_->told = true;
  return **hold_->replaced;
}

// The caller must hold c.mutex, and keep it while using the pointer: the connection belongs to c
// and is closed when the file at the path is found to have changed.
StoreResult<Connection*> StateStore::counting_connection(Counts& c) const {
  struct stat st {};
  // An open connection follows its file through a rename. Without this comparison, appends would
  // go on into a file that was moved aside while other methods open the new one at db_path_.
  if (c.db && ::stat(db_path_.c_str(), &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino)
    return &*c.db;
  c.db.reset();
  auto db = connection();
  if (!db)
    return std::unexpected(std::move(db.error()));
  // Unknown (no file to stat) matches nothing, so the next call opens again.
  if (::stat(db_path_.c_str(), &st) == 0) {
    c.dev = st.st_dev;
    c.ino = st.st_ino;
  } else {
    c.dev = 0;
    c.ino = 0;
  }
  c.db.emplace(std::move(*db));
  return &*c.db;
}

std::string_view to_text(ThreadStatus s) {
  return kStatusTexts[static_cast<size_t>(s)];
}
std::string_view to_text(ThreadSource s) {
  return kSourceTexts[static_cast<size_t>(s)];
}

// Text that is not in the table, such as a status this code does not know, becomes Idle rather
// than an error, so the thread stays readable.
ThreadStatus parse_thread_status(std::string_view text) {
  for (size_t i = 0; i < kStatusTexts.size(); ++i)
    if (kStatusTexts[i] == text)
      return static_cast<ThreadStatus>(i);
  return ThreadStatus::Idle;
}

ThreadSource parse_thread_source(std::string_view text) {
  for (size_t i = 0; i < kSourceTexts.size(); ++i)
    if (kSourceTexts[i] == text)
      return static_cast<ThreadSource>(i);
  return ThreadSource::Unknown;
}

// Opening and connections

StoreResult<StateStore> StateStore::open(const fs::path& db_path) {
  return open(db_path, platform::system_clock());
}

StoreResult<StateStore> StateStore::open(const fs::path& db_path, const platform::Clock& clock) {
  fs::path dir = db_path.parent_path();
  // The index lives in the database's folder. A bare file name has no parent, so "state.db" gives
  // "./session_index.jsonl", and the creation of the folder below is skipped.
  StateStore store(db_path, (dir.empty() ? fs::path(".") : dir) / "session_index.jsonl", clock);
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(
          io_error(ec, fmt::format("failed to create state directory {}", display(dir))));
  }
  auto db = store.connection();
  if (!db)
    return std::unexpected(std::move(db.error()));
  // The connection is opened here only to migrate, and closes on return. Later connections go
  // straight to the tables, so the schema must be in place before a store is handed out.
  if (auto m = migrate(*db); !m)
    return std::unexpected(std::move(m.error()));
  return store;
}

// Opens anew at each call and leaves the connection to the caller, so it always reaches the file
// that is at db_path_ at that moment.
StoreResult<Connection> StateStore::connection() const {
  auto db = Connection::open(db_path_);
  if (!db)
    return fail(std::move(db), fmt::format("failed to open state db {}", display(db_path_)));
  return db;
}

// Threads and the session index

StoreResult<void> StateStore::upsert_thread(const ThreadMetadata& t) {
  // Must come before the connection is opened: the wait may replace the file, and a connection
  // opened earlier would write into the one set aside.
  TRY(wait_for_writes());
  auto db = connection();
  if (!db)
    return std::unexpected(std::move(db.error()));
  // current_leaf_id is in neither list, so updating a thread's metadata leaves its place in the
  // message tree alone. The conflict clause updates the existing row in place, where a REPLACE
  // would delete it and lose that column.
  constexpr const char* kUpsert = R"sql(
INSERT INTO threads (id, rollout_path, preview, ephemeral, model_provider, created_at, updated_at,
                     status, path, cwd, cli_version, source, title, sandbox_policy, approval_mode,
                     archived, archived_at, git_sha, git_branch, git_origin_url, memory_mode)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
        ?20, ?21)
ON CONFLICT(id) DO UPDATE SET
    rollout_path = excluded.rollout_path,
    preview = excluded.preview,
    ephemeral = excluded.ephemeral,
    model_provider = excluded.model_provider,
    created_at = excluded.created_at,
    updated_at = excluded.updated_at,
    status = excluded.status,
    path = excluded.path,
    cwd = excluded.cwd,
    cli_version = excluded.cli_version,
    source = excluded.source,
    title = excluded.title,
    sandbox_policy = excluded.sandbox_policy,
    approval_mode = excluded.approval_mode,
    archived = excluded.archived,
    archived_at = excluded.archived_at,
    git_sha = excluded.git_sha,
    git_branch = excluded.git_branch,
    git_origin_url = excluded.git_origin_url,
    memory_mode = excluded.memory_mode
)sql";
  const char* kContext = "failed to upsert thread metadata";
  auto st = db->prepare(kUpsert);
  if (!st)
    return fail(std::move(st), kContext);
  StoreResult<void> bound = [&]() -> StoreResult<void> {
    int i = 0;
    // Numbers the parameters by call order. Elements of a braced list are evaluated left to right,
    // so the list below must follow ?1 to ?21 exactly; all are bound before the first result is
    // looked at.
    auto b = [&](const auto& v) { return st->bind(++i, v); };
    for (auto r : {b(t.id),
                   b(path_text(t.rollout_path)),
                   b(t.preview),
                   b(t.ephemeral),
                   b(t.model_provider),
                   b(t.created_at),
                   b(t.updated_at),
                   b(std::string(to_text(t.status))),
                   b(path_text(t.path)),
                   b(display(t.cwd)),
                   b(t.cli_version),
                   b(std::string(to_text(t.source))),
                   b(t.title),
                   b(t.sandbox_policy),
                   b(t.approval_mode),
                   b(t.archived),
                   b(t.archived_at),
                   b(t.git_sha),
                   b(t.git_branch),
                   b(t.git_origin_url),
                   b(t.memory_mode)})
      if (!r)
        return r;
    return {};
  }();
  if (!bound)
    return fail(std::move(bound), kContext);
  if (auto r = st->run(); !r)
    return fail(std::move(r), kContext);
  // A side index: the row is what counts.
  if (auto r = append_session_index(t.id, t.title, t.updated_at, t.rollout_path); !r)
    platform::logf("⚠️ session index 没写上: {}", r.error().full());
  return {};
}

// Adds one JSON line for each call, so a thread that is updated three times has three lines.
// Earlier lines are never rewritten.
StoreResult<void> StateStore::append_session_index(const std::string& thread_id,
                                                   const std::optional<std::string>& title,
                                                   int64_t updated_at,
                                                   const std::optional<fs::path>& rollout_path) {
  fs::path dir = session_index_path_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(
          io_error(ec, fmt::format("failed to create session index directory {}", display(dir))));
  }
  std::string line;
  try {
    Json entry = Json::object();
    entry["thread_id"] = thread_id;
    entry["thread_name"] = title ? Json(*title) : Json(nullptr);
    entry["updated_at"] = updated_at;
    entry["rollout_path"] = rollout_path ? Json(rollout_path->native()) : Json(nullptr);
    line = entry.dump() + "\n"; // strict: text that is not UTF-8 cannot be written as JSON
  } catch (const Json::exception& e) {
    return std::unexpected(StoreError(e.what()).context("failed to serialize session index entry"));
  }
  const std::string where = display(session_index_path_);
  auto fd = platform::open_for_append(session_index_path_, 0644);
  // Not a regular file, said as the open or the type check found it.
  auto why = [](const std::error_code& ec) {
    return ec == std::errc::invalid_argument ? std::string("not a regular file")
                                             : platform::errno_text(ec.value());
  };
  if (!fd && platform::names_no_regular_file(fd.error())) {
    // Not a file the index can live in (a FIFO, a folder, a device): it goes aside, the link
    // itself when it is one, and the index starts anew.
    const fs::path kept(session_index_path_.native() + ".broken-" +
                        platform::format_utc(clock_->now(), "%Y%m%dT%H%M%SZ"));
    // NOREPLACE makes the rename fail if that name exists, as it would for a second one within the
    // same second; the error is returned and nothing is overwritten.
    if (::renameat2(AT_FDCWD, session_index_path_.c_str(), AT_FDCWD, kept.c_str(),
                    RENAME_NOREPLACE) != 0)
      return std::unexpected(
          StoreError(platform::errno_text(errno))
              .context(fmt::format("failed to set aside session index {}", where)));
    platform::logf("⚠️ session index {} 不是普通文件 ({}), 已移到 {}, 重新开始",
                   where, why(fd.error()), display(kept));
    // Tried once more only. If the path is still no regular file, the check below reports it
    // instead of moving things aside again.
    fd = platform::open_for_append(session_index_path_, 0644);
  }
  if (!fd)
    return std::unexpected(
        StoreError(why(fd.error())).context(fmt::format("failed to open session index {}", where)));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(StoreError(platform::errno_text(errno))
                               .context(fmt::format("failed to open session index {}", where)));
  // Checked with the new line included and before anything is written, so a line that would pass
  // the bound is refused whole. At a size of bound - 10, a 10-byte line still fits and an 11-byte
  // one does not.
  if (static_cast<uint64_t>(st.st_size) + line.size() > kSessionIndexBound)
    return std::unexpected(
        StoreError(fmt::format("the index is at its bound of {} bytes", kSessionIndexBound))
            .context("failed to append session index entry"));
  // One write: lines from two processes never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    // A short write leaves the remainder in rest for the next turn; a call interrupted by a signal
    // before writing anything is repeated.
    ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(
          StoreError(platform::errno_text(errno)).context("failed to append session index entry"));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Does not wait for held writes, so threads can be read while the file is being checked. An
// unknown id is a success with an empty optional, which keeps it apart from a failed read.
StoreResult<std::optional<ThreadMetadata>> StateStore::get_thread(const std::string& id) {
  auto db = connection();
  if (!db)
    return std::unexpected(std::move(db.error()));
  const char* kContext = "failed to read thread";
  auto st = db->prepare(
      "SELECT id, rollout_path, preview, ephemeral, model_provider, created_at, updated_at, "
      "status, path, cwd, cli_version, source, title, sandbox_policy, approval_mode, archived, "
      "archived_at, git_sha, git_branch, git_origin_url, memory_mode, current_leaf_id "
      "FROM threads WHERE id = ?1");
  if (!st)
    return fail(std::move(st), kContext);
  if (auto b = st->bind(1, id); !b)
    return fail(std::move(b), kContext);
  auto row = st->step();
  if (!row)
    return fail(std::move(row), kContext);
  if (!*row)
    return std::optional<ThreadMetadata>{};

  ThreadMetadata t;
  StoreResult<void> read = [&]() -> StoreResult<void> {
    // The helpers below take the next column each time they are called, so the order of the steps
    // must match the SELECT list. A new column has to go in at the same place in both.
    int col = 0;
    auto text = [&](std::string& out) -> StoreResult<void> {
      auto v = st->column_text(col++);
      if (!v)
        return std::unexpected(std::move(v.error()));
      out = std::move(*v);
      return {};
    };
    auto opt_text = [&](std::optional<std::string>& out) -> StoreResult<void> {
      auto v = st->column_opt_text(col++);
      if (!v)
        return std::unexpected(std::move(v.error()));
      out = std::move(*v);
      return {};
    };
    auto path = [&](fs::path& out) -> StoreResult<void> {
      std::string s;
      if (auto r = text(s); !r)
        return r;
      out = fs::path(std::move(s));
      return {};
    };
    auto opt_path = [&](std::optional<fs::path>& out) -> StoreResult<void> {
      std::optional<std::string> s;
      if (auto r = opt_text(s); !r)
        return r;
      if (s)
        out = fs::path(std::move(*s));
      return {};
    };
    auto i64 = [&](int64_t& out) -> StoreResult<void> {
      auto v = st->column_i64(col++);
      if (!v)
        return std::unexpected(std::move(v.error()));
      out = *v;
      return {};
    };
    auto opt_i64 = [&](std::optional<int64_t>& out) -> StoreResult<void> {
      auto v = st->column_opt_i64(col++);
      if (!v)
        return std::unexpected(std::move(v.error()));
      out = *v;
      return {};
    };
    auto flag = [&](bool& out) -> StoreResult<void> {
      int64_t v = 0;
      if (auto r = i64(v); !r)
        return r;
      out = v != 0;
      return {};
    };
    std::string status, source;
    // The readers are wrapped as functions so that they run one by one and stop at the first
    // failure; t is then dropped, and no half-filled thread is returned.
    for (auto step : std::initializer_list<std::function<StoreResult<void>()>>{
             [&] { return text(t.id); },
             [&] { return opt_path(t.rollout_path); },
             [&] { return text(t.preview); },
             [&] { return flag(t.ephemeral); },
             [&] { return text(t.model_provider); },
             [&] { return i64(t.created_at); },
             [&] { return i64(t.updated_at); },
             [&] { return text(status); },
             [&] { return opt_path(t.path); },
             [&] { return path(t.cwd); },
             [&] { return text(t.cli_version); },
             [&] { return text(source); },
             [&] { return opt_text(t.title); },
             [&] { return opt_text(t.sandbox_policy); },
             [&] { return opt_text(t.approval_mode); },
             [&] { return flag(t.archived); },
             [&] { return opt_i64(t.archived_at); },
             [&] { return opt_text(t.git_sha); },
             [&] { return opt_text(t.git_branch); },
             [&] { return opt_text(t.git_origin_url); },
             [&] { return opt_text(t.memory_mode); },
             [&] { return opt_i64(t.current_leaf_id); },
         })
      if (auto r = step(); !r)
        return r;
    t.status = parse_thread_status(status);
    t.source = parse_thread_source(source);
    return {};
  }();
  if (!read)
    return fail(std::move(read), kContext);
  return std::optional<ThreadMetadata>{std::move(t)};
}

// The message tree

StoreResult<void> StateStore::append_message(const std::string& thread_id, const std::string& role,
                                             const std::string& content,
                                             const std::optional<Json>& item) {
  // Before the counts mutex, not after: acting on a damaged verdict takes the hold and then the
  // counts, and the opposite order here could deadlock.
  TRY(wait_for_writes());
  std::lock_guard held(counts_->mutex);
  Counts& counts = *counts_;
  auto db = counting_connection(counts);
  if (!db)
    return std::unexpected(std::move(db.error()));
  int64_t created_at = platform::unix_seconds(clock_->now());
  std::optional<std::string> item_json;
  // Serialized before the transaction begins, so that a payload that cannot be dumped fails
  // without having touched the file or taken its write lock.
  if (item) {
    try {
      item_json = item->dump();
    } catch (const Json::exception& e) {
      return std::unexpected(
          StoreError(e.what()).context("failed to serialize message item payload"));
    }
  }
  auto tx = Transaction::begin_immediate(**db);
  if (!tx)
    return fail(std::move(tx), "failed to begin append message transaction");
  // With the write lock held, every other writer's commit has landed and no more can.
  const std::optional<KeptCount> before = kept_count(**db, thread_id);

  const std::string leaf_context =
      fmt::format("failed to query thread current leaf id for thread {}", thread_id);
  std::optional<int64_t> leaf;
  {
    auto st = (*db)->prepare("SELECT current_leaf_id FROM threads WHERE id = ?1");
    if (!st)
      return fail(std::move(st), leaf_context);
    if (auto b = st->bind(1, thread_id); !b)
      return fail(std::move(b), leaf_context);
    auto row = st->step();
    if (!row)
      return fail(std::move(row), leaf_context);
    // A thread without a row is an error, since a message would have no leaf pointer to hang on. A
    // row whose leaf is NULL is a thread with no messages yet: the first message then gets a NULL
    // parent, which ends the walk.
    if (!*row)
      return std::unexpected(StoreError("no thread row").context(leaf_context));
    auto v = st->column_opt_i64(0);
    if (!v)
      return fail(std::move(v), leaf_context);
    leaf = *v;
  }

  int64_t new_id = 0;
  {
    const std::string context = fmt::format("failed to append message for thread {}", thread_id);
    auto st = (*db)->prepare(
        "INSERT INTO messages (thread_id, role, content, item_json, created_at, parent_entry_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id");
    if (!st)
      return fail(std::move(st), context);
    for (auto b : {st->bind(1, thread_id), st->bind(2, role), st->bind(3, content),
                   st->bind(4, item_json), st->bind(5, created_at), st->bind(6, leaf)})
      if (!b)
        return fail(std::move(b), context);
    auto row = st->step();
    if (!row)
      return fail(std::move(row), context);
    if (!*row)
      return std::unexpected(StoreError("insert returned no id").context(context));
    auto id = st->column_i64(0);
    if (!id)
      return fail(std::move(id), context);
    // Taken while the returned row is still the current one, before run moves the statement on.
    new_id = *id;
    if (auto r = st->run(); !r)
      return fail(std::move(r), context);
  }

  {
    const std::string context =
        fmt::format("failed to update thread current leaf id for thread {}", thread_id);
    // In the same transaction as the insert: if this fails, the message does not stay behind as a
    // row no leaf leads to.
    auto st = (*db)->prepare("UPDATE threads SET current_leaf_id = ?1 WHERE id = ?2");
    if (!st)
      return fail(std::move(st), context);
    for (auto b : {st->bind(1, new_id), st->bind(2, thread_id)})
      if (!b)
        return fail(std::move(b), context);
    if (auto r = st->run(); !r)
      return fail(std::move(r), context);
  }

  // The new leaf hangs below the old one with an id never used before, so its chain is one
  // longer; the triggers have moved the generation past the one the count was true for.
  if (before && before->count)
    if (auto after = kept_count(**db, thread_id))
      keep_count(**db, thread_id, after->generation, *before->count + 1);
  if (auto r = tx->commit(); !r)
    return fail(std::move(r), "failed to commit append message transaction");
  return {};
}

// Turns a number of messages into the deepest depth to visit, the leaf being depth 0: a limit of
// 20 gives 19, that is depths 0 to 19. A limit too large for SQLite's signed integers falls back
// to the default one.
int64_t chain_depth_bound(std::optional<uint64_t> limit) {
  uint64_t n = limit.value_or(kDefaultListLimit);
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(kDefaultListLimit) - 1;
  return static_cast<int64_t>(n) - 1;
}

// Calls on_row from the leaf upwards, depth 0 first. The row is the live statement, so on_row must
// copy what it needs. An error from on_row stops the walk and is returned as it is; a thread
// without a leaf is a success with no calls.
StoreResult<void>
walk_chain(Connection& db, const std::string& thread_id, int64_t max_depth,
           const std::function<StoreResult<void>(const Statement& row, uint64_t depth)>& on_row) {
  auto st = db.prepare(kChainQuery);
  if (!st)
    return fail(std::move(st), "failed to prepare message listing query");
  const std::string list_context = fmt::format("failed to list messages for thread {}", thread_id);
  for (auto b : {st->bind(1, thread_id), st->bind(2, max_depth)})
    if (!b)
      return fail(std::move(b), list_context);
  // Links that loop back would otherwise repeat the loop up to the depth bound, which history
  // paging sets as high as the caller asks. A row whose id is below every id passed so far cannot
  // be a repeat, so the usual chain (each parent older than its child) needs no set at all; the
  // set is built from `passed` at the first row that could be one.
  std::vector<int64_t> passed;
  std::unordered_set<int64_t> seen;
  bool checking = false;
  for (uint64_t depth = 0;; ++depth) {
    auto row = st->step();
    if (!row)
      return fail(std::move(row), depth == 0 ? list_context : "failed to iterate message rows");
    if (!*row)
      return {};
    auto id = st->column_i64(kId);
    if (!id)
      return fail(std::move(id), "failed to read message id");
    // While not checking, passed strictly decreases, so its last id is the smallest. After 9, 7, 4
    // an id of 2 is simply added, but 7 is not below 4: the set becomes {9, 7, 4}, the insert
    // below fails, and the walk ends there. An 8 would be inserted, and checking would stay on for
    // the remaining rows.
    if (!checking && !passed.empty() && *id >= passed.back()) {
      seen.insert(passed.begin(), passed.end());
      passed = {};
      checking = true;
    }
    if (checking) {
      // A repeated id ends the walk as a success, with the rows before it already delivered, so a
      // looping chain gives each message once.
      if (!seen.insert(*id).second)
        return {};
    } else {
      passed.push_back(*id);
    }
    if (auto r = on_row(*st, depth); !r)
      return r;
  }
}

// Keeps depths from from_depth up to but not including to_depth, oldest first. For messages 1 to 4
// in one line, the walk gives 4, 3, 2, 1; a range of 1 to 3 keeps 3 and 2 and returns 2, 3.
StoreResult<std::vector<MessageRecord>> read_chain(Connection& db, const std::string& thread_id,
                                                   int64_t max_depth, uint64_t from_depth,
                                                   uint64_t to_depth) {
  std::vector<MessageRecord> out;
  auto walked = walk_chain(db, thread_id, max_depth,
                           [&](const Statement& row, uint64_t depth) -> StoreResult<void> {
                             // Rows outside the range are read too, so one that cannot be read
                             // fails the call even when it would not have been returned.
                             auto m = read_message(row, thread_id);
                             if (!m)
                               return std::unexpected(std::move(m.error()));
                             if (depth >= from_depth && depth < to_depth)
                               out.push_back(std::move(*m));
                             return {};
                           });
  if (!walked)
    return std::unexpected(std::move(walked.error()));
  std::reverse(out.begin(), out.end());
  return out;
}

StoreResult<std::vector<MessageRecord>> StateStore::list_messages(const std::string& thread_id,
                                                                  std::optional<uint64_t> limit) {
  auto db = connection();
  if (!db)
    return std::unexpected(std::move(db.error()));
  // No upper depth is set for the range, so max_depth alone limits the result: the newest messages
  // up to the limit, in oldest-first order.
  return read_chain(*db, thread_id, chain_depth_bound(limit), 0,
                    std::numeric_limits<uint64_t>::max());
}

// Uses the count kept at the file's current generation when there is one; otherwise walks the
// whole chain and keeps the result for the next call. Works while writes are held, but stores
// nothing then.
StoreResult<uint64_t> StateStore::count_chain_messages(const std::string& thread_id) {
  // Asked first: the hold is never taken while the counts are (acting on a damaged answer takes
  // them in that order).
  const bool may_keep = !writes_held();
  std::lock_guard held(counts_->mutex);
  Counts& counts = *counts_;
  auto db = counting_connection(counts);
  if (!db)
    return std::unexpected(std::move(db.error()));
  const std::string context = fmt::format("failed to count messages for thread {}", thread_id);
  std::optional<KeptCount> kept;
  uint64_t count = 0;
  {
    // One read transaction: the generation and the walk see the same state of the file.
    auto tx = Transaction::begin(**db);
    if (!tx)
      return fail(std::move(tx), context);
    // A kept count of 0 is a valid answer and returned as such; only an absent one leads to the
    // walk.
    kept = kept_count(**db, thread_id);
    if (kept && kept->count)
      return *kept->count;
    // The depth is in effect unbounded here, so it is walk_chain's check for repeated ids that
    // ends the count on a looping chain.
    auto walked = walk_chain(**db, thread_id, std::numeric_limits<int64_t>::max(),
                             [&](const Statement&, uint64_t) -> StoreResult<void> {
                               ++count;
                               return {};
                             });
    if (!walked)
      return fail(std::move(walked), context);
  }
  // Dated with the generation it was walked at: should another writer have come in since, the
  // generation has moved on and the count is never read. Not while writes are held: it is a
  // write too, and the file may be damaged.
  if (kept && may_keep)
    keep_count(**db, thread_id, kept->generation, count);
  return count;
}

} // namespace pebblix::store
