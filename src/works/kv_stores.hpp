#pragma once
// The works' saved values held in memory: each store is read once, keyed by its folder's
// identity; every batch of saves changes only the values it names, the next page is seeded from
// what is held, and the file is rewritten once per interval and at every way out.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "platform/app_error.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"
#include "works/kv_shim.hpp"

namespace pebblix::works {

// How long a save may live in memory only: a crash loses at most the saves of this last span.
inline constexpr std::chrono::milliseconds kKvWriteInterval{300};
// Stores kept once written and no longer used; one held changes is never let go.
inline constexpr size_t kKvHeldStores = 2;

// The store file of an open work folder, the one rule of every reader: a link is followed only
// while it stays below that folder (RESOLVE_BENEATH: not absolute, no "..", no other work's
// file); what it ends at must be a regular file of one name, opened so that a FIFO or device
// never blocks. Anything else is missing (ENOENT, EXDEV, EINVAL, EMLINK as found).
std::expected<platform::UniqueFd, std::error_code> open_kv_file_at(int dir);

class KvStores {
public:
  explicit KvStores(std::chrono::milliseconds interval = kKvWriteInterval);
  KvStores(const KvStores&) = delete;
  KvStores& operator=(const KvStores&) = delete;

  // The ops applied, in order, to the store of the open folder `dir` (`shown` names it in logs
  // and answers), as apply_kv_ops documents them; the file is written later (write_due). A set
  // that would take the file past kMaxKvFileBytes is refused.
  std::vector<AppResult<void>> apply(int dir, const fs::path& shown, const std::vector<KvOp>& ops);
  // The store's file text as it stands in memory: what seeds the next page.
  std::string text(int dir, const fs::path& shown);

  // Writes every store whose changes are not on disk yet, each once; the way out calls it.
  void write_all();
  // write_all, once per interval after a change, until `stop`; what is left then is the way
  // out's to write.
  void run_writer(std::stop_token stop);
  // Stores held now (tests).
  size_t held() const;

private:
  struct Entry;
  std::shared_ptr<Entry> entry_of(int dir, const fs::path& shown);
  void write(Entry& e);
  void let_go_unused();

  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::chrono::steady_clock::time_point> due_; // the next write, while one is owed
  struct IdentityOrder {
    bool operator()(const platform::FileIdentity& a, const platform::FileIdentity& b) const {
      return std::tie(a.dev, a.ino, a.birth_sec, a.birth_nsec, a.generation) <
             std::tie(b.dev, b.ino, b.birth_sec, b.birth_nsec, b.generation);
    }
  };
  std::map<platform::FileIdentity, std::shared_ptr<Entry>, IdentityOrder> entries_;
  uint64_t uses_ = 0; // a clock of uses, for letting go the least recently used
};

// The program's stores: every reader and writer of a work's saved values goes through it.
KvStores& held_kv_stores();

} // namespace pebblix::works
