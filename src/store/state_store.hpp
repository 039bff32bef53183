#pragma once
// The conversation store: threads and their message tree in state.db, and the session index.
// Every operation opens a connection of its own, except the appends and the chain count: they
// share one that the store keeps.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace pebblix::store {
namespace fs = std::filesystem;

enum class ThreadStatus { Running, Idle, Completed, Failed, Paused, Archived };
enum class ThreadSource { Interactive, Resume, Fork, Api, Unknown };

// Stored texts ("running", "interactive"...); parsing is exact, with case, and falls back to
// Idle and Unknown.
std::string_view to_text(ThreadStatus s);
std::string_view to_text(ThreadSource s);
ThreadStatus parse_thread_status(std::string_view text);
ThreadSource parse_thread_source(std::string_view text);

struct ThreadMetadata {
  std::string id;
  std::optional<fs::path> rollout_path;
  std::string preview;
  bool ephemeral = false;
  std::string model_provider;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  ThreadStatus status = ThreadStatus::Running;
  std::optional<fs::path> path;
  fs::path cwd;
  std::string cli_version;
  ThreadSource source = ThreadSource::Interactive;
  std::optional<std::string> title;
  std::optional<std::string> sandbox_policy;
  std::optional<std::string> approval_mode;
  bool archived = false;
  std::optional<int64_t> archived_at;
  std::optional<std::string> git_sha;
  std::optional<std::string> git_branch;
  std::optional<std::string> git_origin_url;
  std::optional<std::string> memory_mode;
  std::optional<int64_t> current_leaf_id; // read by get_thread, never written by upsert_thread

  bool operator==(const ThreadMetadata&) const = default;
};

// One message of a thread's chain as the store lists it.
struct MessageRecord {
  int64_t id = 0;
  std::string thread_id;
  std::string role;
  std::string content;
  std::optional<Json> item;
  int64_t created_at = 0;
  std::optional<int64_t> parent_entry_id;

  bool operator==(const MessageRecord&) const = default;
};

// The most messages a listing without a limit returns.
inline constexpr uint64_t kDefaultListLimit = 500;

// The most the session index grows to; a line beyond it is refused.
inline constexpr uint64_t kSessionIndexBound = 1 << 20;

class StateStore {
public:
  // Uses `db_path` unchanged, creates its folder and migrates the schema.
  [[nodiscard]] static StoreResult<StateStore> open(const fs::path& db_path);
  // The same with the clock that stamps appended messages (tests).
  [[nodiscard]] static StoreResult<StateStore> open(const fs::path& db_path,
                                                    const platform::Clock& clock);

  const fs::path& db_path() const { return db_path_; }
  const fs::path& session_index_path() const { return session_index_path_; }

  // From here on the writes (the appends, upsert_thread) wait for settle_check; copies share the
  // hold. `prepare` readies a new store made at the path should the check find damage (it may
  // write: it does not wait).
  void hold_writes(std::function<StoreResult<void>(StateStore&)> prepare);
  // The answer of the check of every page. Damaged: before anything else writes, the kept
  // connection is closed, the file and its companions are set aside and a new store is made and
  // prepared at the path; the first to come does it, a waiting write or take_replaced.
  void settle_check(bool damaged);
  // Under the same guard as the store's other users: carries out a damaged answer no write has
  // acted on yet, and answers once where the file was kept.
  [[nodiscard]] std::optional<fs::path> take_replaced();
  // What a write does first: waits while writes are held, then acts on a damaged answer.
  [[nodiscard]] StoreResult<void> wait_for_writes();

  // A new connection with the store's settings.
  [[nodiscard]] StoreResult<Connection> connection() const;

  // Writes the row (insert, or a full update that keeps current_leaf_id) and appends one line to
  // the session index, a side index whose failure is only logged.
  [[nodiscard]] StoreResult<void> upsert_thread(const ThreadMetadata& meta);
  [[nodiscard]] StoreResult<std::optional<ThreadMetadata>> get_thread(const std::string& id);
  // What is at the index's path and is no regular file is set aside and the index starts anew.
  [[nodiscard]] StoreResult<void> append_session_index(const std::string& thread_id,
                                                       const std::optional<std::string>& title,
                                                       int64_t updated_at,
                                                       const std::optional<fs::path>& rollout_path);

  // Adds a message below the thread's leaf and makes it the new leaf, in one transaction.
  [[nodiscard]] StoreResult<void> append_message(const std::string& thread_id,
                                                 const std::string& role,
                                                 const std::string& content,
                                                 const std::optional<Json>& item = std::nullopt);
  // The newest `limit` messages of the chain (500 without a limit, or when the limit is beyond
  // the signed 64-bit range), oldest first. A limit of 0 still yields the leaf.
  [[nodiscard]] StoreResult<std::vector<MessageRecord>>
  list_messages(const std::string& thread_id, std::optional<uint64_t> limit);
  // Every message on the chain, without the listing's cap. The count is kept in the file, dated
  // with the chain generation that triggers move in every writer's own transaction (an append, a
  // prune, the deletion of a work, raw SQL, another process); the appends carry it on, and it is
  // walked again only when some other change has moved the generation. A file replaced at the
  // path is opened afresh.
  [[nodiscard]] StoreResult<uint64_t> count_chain_messages(const std::string& thread_id);

private:
  struct Counts;
  struct WriteHold;
  [[nodiscard]] StoreResult<fs::path> replace_damaged(WriteHold& h);
  bool writes_held() const;
  StateStore(fs::path db, fs::path index, const platform::Clock& clock);
  // The kept connection, opened again when the path names another file; the counts go with it.
  [[nodiscard]] StoreResult<Connection*> counting_connection(Counts& c) const;
  fs::path db_path_;
  fs::path session_index_path_;
  const platform::Clock* clock_;
  std::shared_ptr<Counts> counts_;  // copies of the store share it
  std::shared_ptr<WriteHold> hold_; // likewise; none for the copy that prepares a new store
};

} // namespace pebblix::store
