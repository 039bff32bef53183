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
#include "platform/time.hpp"
#include "platform/unique_fd.hpp"
#include "works/kv_shim.hpp"

namespace pebblix::works {

// How long a save may live in memory only: a crash loses at most the saves of this last span
// (and of the write under way, which for a store of tens of MB takes a good part of a second).
inline constexpr std::chrono::milliseconds kKvWriteInterval{300};
// A store whose write failed is tried again after the interval, then after twice as long each
// time it fails again, up to this: a full disk is not hammered, a mended one soon gets the saves.
inline constexpr std::chrono::milliseconds kKvRetryMaxDelay{4000};
// Stores kept once written beside those of the pages shown or loading: the most recently used.
// A store holding changes not on disk is never let go, nor one a shown or loading page uses.
inline constexpr size_t kKvHeldStores = 2;

// The store file of an open work folder, the one rule of every reader: a link is followed only
// while it stays below that folder (RESOLVE_BENEATH: not absolute, no "..", no other work's
// file); what it ends at must be a regular file of one name, opened so that a FIFO or device
// never blocks. Anything else is missing (ENOENT, EXDEV, EINVAL, EMLINK as found).
std::expected<platform::UniqueFd, std::error_code> open_kv_file_at(int dir);

class KvStores {
public:
  // The folders whose pages are shown or loading now, asked whenever stores are let go.
  using InUse = std::function<std::vector<platform::FileIdentity>()>;

  explicit KvStores(std::chrono::milliseconds interval = kKvWriteInterval,
                    const platform::SteadyClock& clock = platform::steady_clock());
  KvStores(const KvStores&) = delete;
  KvStores& operator=(const KvStores&) = delete;
  // Their stores are never let go (none set: every store may be).
  void set_in_use(InUse in_use);

  // The ops applied, in order, to the store of the open folder `dir` (`shown` names it in logs
  // and answers), as apply_kv_ops documents them; the file is written later (write_due). A set
  // that would take the file past kMaxKvFileBytes is refused. `identity`, when given, is the
  // folder's own, as the caller already knows it.
  std::vector<AppResult<void>> apply(int dir, const fs::path& shown, const std::vector<KvOp>& ops,
                                     const platform::FileIdentity* identity = nullptr);
  // The store's file text as it stands in memory: what read_kv_store_text gives.
  std::string text(int dir, const fs::path& shown);
  // That text as the shim's seed (kv_seed_literal), made once per change of the store and kept
  // with it: what seeds the next page.
  std::shared_ptr<const std::string> seed(int dir, const fs::path& shown);

  // Writes every store whose changes are not on disk yet, each once, failing or not; the way out
  // calls it.
  void write_all();
  // When write_due has something to write: an interval after the first change not yet written,
  // or a failed store's next try; none while nothing is owed.
  std::optional<platform::SteadyTime> next_write() const;
  // Writes what is due by the clock: every changed store once next_write has come, a store whose
  // last write failed only at its own next try. A failure is logged when a store starts failing
  // and when it lands again, never per try.
  void write_due();
  // write_due whenever next_write comes, until `stop`; what is left then is the way out's.
  void run_writer(std::stop_token stop);
  // Stores held now, whether the one of `dir` is among them, and how many are failing: their
  // last write did not land (tests).
  size_t held() const;
  bool holds(int dir) const;
  size_t failing() const;

private:
  struct Entry;
  std::shared_ptr<Entry> entry_of(int dir, const fs::path& shown,
                                  const platform::FileIdentity* identity = nullptr);
  std::shared_ptr<const std::string> text_of_entry(Entry& e);
  void write(Entry& e, bool last);
  void let_go_unused();
  void schedule_retries();
  std::optional<platform::SteadyTime> next_write_locked() const;

  const std::chrono::milliseconds interval_;
  const platform::SteadyClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<platform::SteadyTime> due_;   // the next write of changes, while one is owed
  std::optional<platform::SteadyTime> retry_; // the first next try of a failing store
  InUse in_use_;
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
