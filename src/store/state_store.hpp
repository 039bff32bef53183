#pragma once
// The conversation store: threads and their message tree in state.db, and the session index.
// The store keeps no connection open: every operation opens its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace pebblix::store {
namespace fs = std::filesystem;

// A chain of English context texts, outermost first; the last is the root cause.
struct StoreError {
  std::vector<std::string> chain;
  StoreError() = default;
  explicit StoreError(std::string text) { chain.push_back(std::move(text)); }
  // Prepends an outer context.
  StoreError context(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
  }
  const std::string& outermost() const { return chain.front(); }
  // Every context joined with ": ".
  std::string full() const;
};
template <typename T>
using StoreResult = std::expected<T, StoreError>;

enum class ThreadStatus { Running, Idle, Completed, Failed, Paused, Archived };
enum class ThreadSource { Interactive, Resume, Fork, Api, Unknown };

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
  std::optional<int64_t> current_leaf_id;  // read by get_thread, never written by upsert_thread
};

class StateStore {
 public:
  // Resolves the paths, creates the folder and migrates the schema.
  static StoreResult<StateStore> open(const fs::path& db_path);

  const fs::path& db_path() const { return db_path_; }
  const fs::path& session_index_path() const { return session_index_path_; }

  StoreResult<void> upsert_thread(const ThreadMetadata& meta);
  StoreResult<std::optional<ThreadMetadata>> get_thread(const std::string& id);

 private:
  StateStore(fs::path db, fs::path index)
      : db_path_(std::move(db)), session_index_path_(std::move(index)) {}
  fs::path db_path_;
  fs::path session_index_path_;
};

}  // namespace pebblix::store
