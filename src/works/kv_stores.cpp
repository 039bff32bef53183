#include "works/kv_stores.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::works {
namespace {

constexpr const char* kKvFileName = ".pebblix-kv.json";

std::error_code last_error() {
  return {errno, std::system_category()};
}

// What tells one state of the file from another: a rewrite by anyone changes one of these.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

// A member of the file as it is written: the key's JSON string, ":", the value's JSON text.
std::string member_text(std::string_view key, const nlohmann::json& value) {
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  return nlohmann::json(std::string(key)).dump(-1, ' ', false, replace) + ":" +
         value.dump(-1, ' ', false, replace);
}

using Members = std::map<std::string, std::shared_ptr<const std::string>>;

std::string text_of(const Members& members, size_t bytes) {
  std::string out;
  out.reserve(bytes);
  out += '{';
  for (const auto& [key, member] : members) {
    if (out.size() > 1)
      out += ',';
    out += *member;
  }
  out += '}';
  return out;
}

} // namespace

std::expected<platform::UniqueFd, std::error_code> open_kv_file_at(int dir) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, kKvFileName, &how, sizeof how);
  // A kernel before 5.6, or a sandbox that filters the call: no link is followed at all.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM))
    fd = ::openat(dir, kKvFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(last_error());
  platform::UniqueFd file(static_cast<int>(fd));
  if (auto st = platform::stat_single_regular(file.get()); !st)
    return std::unexpected(st.error());
  return file;
}

struct KvStores::Entry {
  std::mutex writing; // one write of this store at a time: an older text never lands last
  std::mutex mutex;   // all below
  platform::UniqueFd dir;
  fs::path shown;
  bool loaded = false;
  bool unread = false; // a file past its bound: kept as it is, never rewritten from the empty store
  Members members;
  size_t bytes = 2;
  uint64_t version = 0; // of the values, one more per batch that changed them
  uint64_t written = 0; // the version on disk
  Stamp seen;           // the file as last read or written
  uint64_t used = 0;
  // Since the last write failed: when it is tried next, and how long after that one, if it fails
  // too, the try after it comes.
  bool failing = false;
  platform::SteadyTime retry_at{};
  std::chrono::milliseconds retry_delay{0};
  std::shared_ptr<const std::string> text; // of `text_version`
  uint64_t text_version = 0;
  bool has_text = false;
  std::shared_ptr<const std::string> seed; // of `seed_version`
  uint64_t seed_version = 0;

  size_t size_with(size_t members_bytes, size_t count) const {
    return 2 + members_bytes + (count > 0 ? count - 1 : 0);
  }

  // The values from the file when they are all on disk and the file has changed since (or was
  // never read); held changes are newer than any file.
  void sync() {
    if (loaded && version != written)
      return;
    auto fd = open_kv_file_at(dir.get());
    Stamp now;
    struct stat st {};
    if (fd && ::fstat(fd->get(), &st) == 0)
      now = stamp_of(st);
    if (loaded && now == seen)
      return;
    loaded = true;
    seen = now;
    members.clear();
    bytes = 2;
    unread = false;
    has_text = false;
    seed.reset();
    ++version;
    written = version;
    failing = false;
    if (!now.exists)
      return;
    auto text = platform::read_regular_fd(fd->get(), kMaxKvFileBytes);
    if (!text && text.error() == std::errc::file_too_large) {
      platform::logf("⚠️ {} 超过 {} bytes 的上限, 没有读, 文件原样保留",
                     (shown / kKvFileName).string(), kMaxKvFileBytes);
      unread = true;
      return;
    }
    if (!text || !platform::is_valid_utf8(*text))
      return;
    auto v = platform::parse_json_bounded<KvStore>(*text);
    if (!v || !v->is_object())
      return;
    size_t sum = 0;
    for (auto& [key, value] : v->items()) {
      auto m = std::make_shared<const std::string>(member_text(key, value));
      sum += m->size();
      members.emplace(key, std::move(m));
    }
    bytes = size_with(sum, members.size());
  }
};

KvStores::KvStores(std::chrono::milliseconds interval, const platform::SteadyClock& clock)
    : interval_(interval), clock_(clock) {}

void KvStores::set_in_use(InUse in_use) {
  std::lock_guard lock(mutex_);
  in_use_ = std::move(in_use);
}

std::shared_ptr<KvStores::Entry> KvStores::entry_of(int dir, const fs::path& shown,
                                                    const platform::FileIdentity* known) {
  std::optional<platform::FileIdentity> identity;
  if (known)
    identity = *known;
  else if (auto own = platform::file_identity(dir))
    identity = *own;
  else
    return nullptr;
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[*identity];
    if (!slot) {
      slot = std::make_shared<Entry>();
      slot->dir = platform::UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
      slot->shown = shown;
      if (!slot->dir) {
        entries_.erase(*identity);
        return nullptr;
      }
    }
    slot->used = ++uses_;
    e = slot;
  }
  let_go_unused();
  return e;
}

// Of the stores no shown or loading page uses, all but the kKvHeldStores most recently used,
// once all their values are on disk: read again when next needed.
void KvStores::let_go_unused() {
  InUse in_use;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() <= kKvHeldStores)
      return;
    in_use = in_use_;
  }
  // Asked with no lock held: it looks at the shown work's folder as it is now.
  std::vector<platform::FileIdentity> kept;
  if (in_use)
    kept = in_use();
  std::lock_guard lock(mutex_);
  std::vector<decltype(entries_)::iterator> others;
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (std::find(kept.begin(), kept.end(), it->first) == kept.end())
      others.push_back(it);
  if (others.size() <= kKvHeldStores)
    return;
  std::sort(others.begin(), others.end(),
            [](const auto& a, const auto& b) { return a->second->used > b->second->used; });
  for (size_t i = kKvHeldStores; i < others.size(); ++i) {
    const auto& e = others[i]->second;
    if (e.use_count() > 1) // in use right now
      continue;
    bool clean = false;
    if (std::unique_lock held(e->mutex, std::try_to_lock); held)
      clean = e->version == e->written;
    if (clean)
      entries_.erase(others[i]);
  }
}

std::vector<AppResult<void>> KvStores::apply(int dir, const fs::path& shown,
                                             const std::vector<KvOp>& ops,
                                             const platform::FileIdentity* identity) {
  auto e = entry_of(dir, shown, identity);
  if (!e)
    return std::vector<AppResult<void>>(
        ops.size(),
        std::unexpected(AppError::db_op("project_dir: " + platform::io_error_text(last_error()))));
  std::vector<AppResult<void>> out(ops.size());
  bool changed = false;
  {
    std::lock_guard lock(e->mutex);
    e->sync();
    auto unread = [] {
      return AppError::db_op(
          platform::io_error_text(std::make_error_code(std::errc::file_too_large)));
    };
    for (size_t i = 0; i < ops.size(); ++i) {
      const KvOp& op = ops[i];
      switch (op.kind) {
      case KvOp::Kind::Set: {
        if (op.key.size() > kKvMaxKeyBytes || op.value.size() > kKvMaxValueBytes) {
          out[i] = std::unexpected(AppError::db_op("kv key/value 过大"));
          continue;
        }
        if (e->unread) {
          out[i] = std::unexpected(unread());
          continue;
        }
        if (e->members.size() >= kKvMaxKeys) {
          out[i] = std::unexpected(AppError::db_op("kv 条数超 1024"));
          continue;
        }
        auto m = std::make_shared<const std::string>(member_text(op.key, op.value));
        auto it = e->members.find(op.key);
        const size_t sum = e->bytes - e->size_with(0, e->members.size()) -
                           (it != e->members.end() ? it->second->size() : 0) + m->size();
        const size_t count = e->members.size() + (it == e->members.end() ? 1 : 0);
        if (e->size_with(sum, count) > kMaxKvFileBytes) {
          out[i] = std::unexpected(AppError::db_op(platform::state_write_error_text(
              kKvFileName, std::make_error_code(std::errc::file_too_large), kMaxKvFileBytes)));
          continue;
        }
        e->members.insert_or_assign(op.key, std::move(m));
        e->bytes = e->size_with(sum, count);
        break;
      }
      case KvOp::Kind::Del: {
        if (e->unread) {
          out[i] = std::unexpected(unread());
          continue;
        }
        if (auto it = e->members.find(op.key); it != e->members.end()) {
          const size_t sum = e->bytes - e->size_with(0, e->members.size()) - it->second->size();
          e->members.erase(it);
          e->bytes = e->size_with(sum, e->members.size());
        }
        break;
      }
      case KvOp::Kind::Clear:
        e->members.clear();
        e->bytes = 2;
        e->unread = false;
        break;
      }
      changed = true;
    }
    if (changed)
      ++e->version;
  }
  // The writer is woken only when a write comes due: the saves after it join that write.
  bool due = false;
  if (changed) {
    std::lock_guard lock(mutex_);
    if (!due_) {
      due_ = clock_.now() + interval_;
      due = true;
    }
  }
  if (due)
    changed_.notify_all();
  return out;
}

// The text of what `e` holds now, made once per version; none for a file past its bound.
std::shared_ptr<const std::string> KvStores::text_of_entry(Entry& e) {
  Members members;
  size_t bytes = 0;
  uint64_t version = 0;
  {
    std::lock_guard lock(e.mutex);
    e.sync();
    if (e.unread)
      return nullptr;
    if (e.has_text && e.text_version == e.version)
      return e.text;
    members = e.members; // the values are shared, not copied: the lock is held briefly
    bytes = e.bytes;
    version = e.version;
  }
  auto text = std::make_shared<const std::string>(text_of(members, bytes));
  std::lock_guard lock(e.mutex);
  if (e.version == version) {
    e.text = text;
    e.text_version = version;
    e.has_text = true;
  }
  return text;
}

std::string KvStores::text(int dir, const fs::path& shown) {
  auto e = entry_of(dir, shown);
  auto text = e ? text_of_entry(*e) : nullptr;
  return text ? *text : "{}";
}

std::shared_ptr<const std::string> KvStores::seed(int dir, const fs::path& shown) {
  static const auto empty = std::make_shared<const std::string>(kv_seed_literal("{}"));
  auto e = entry_of(dir, shown);
  if (!e)
    return empty;
  {
    std::lock_guard lock(e->mutex);
    e->sync();
    if (e->unread)
      return empty;
    if (e->seed && e->seed_version == e->version)
      return e->seed;
  }
  // Made outside the lock: a save meanwhile is not held up by tens of MB of escaping. The text
  // is taken after the ask, so it holds every save made before it; kept only while current.
  auto text = text_of_entry(*e);
  if (!text)
    return empty;
  auto made = std::make_shared<const std::string>(kv_seed_literal(*text));
  std::lock_guard lock(e->mutex);
  if (e->has_text && e->text == text && e->text_version == e->version) {
    e->seed = made;
    e->seed_version = e->version;
  }
  return made;
}

void KvStores::write(Entry& e, bool last) {
  std::lock_guard writing(e.writing);
  Members members;
  size_t bytes = 0;
  uint64_t version = 0;
  {
    std::lock_guard lock(e.mutex);
    if (e.version == e.written)
      return;
    members = e.members;
    bytes = e.bytes;
    version = e.version;
  }
  const fs::path file = e.shown / kKvFileName;
  // A work deleted meanwhile took its store with it.
  if (struct stat dir{}; ::fstat(e.dir.get(), &dir) == 0 && dir.st_nlink == 0) {
    std::lock_guard lock(e.mutex);
    e.written = version;
    return;
  }
  const std::string text = text_of(members, bytes);
  // A link to a regular file is replaced, never written through; one to anything else, and a
  // name that is no regular file, is left as it stands.
  auto w =
      platform::write_state_file_at(e.dir.get(), kKvFileName, file, text, 0644, kMaxKvFileBytes);
  struct stat st {};
  const bool stamped = w && ::fstatat(e.dir.get(), kKvFileName, &st, AT_SYMLINK_NOFOLLOW) == 0;
  std::lock_guard lock(e.mutex);
  if (!w) {
    // The saves stay held and owed: tried again on the store's own timer, backing off.
    if (!e.failing || last)
      platform::logf("⚠️ {} 没有写上: {}", file.string(),
                     platform::state_write_error_text(kKvFileName, w.error(), kMaxKvFileBytes));
    e.retry_delay =
        e.failing ? std::min(e.retry_delay * 2, std::max(interval_, kKvRetryMaxDelay)) : interval_;
    e.failing = true;
    e.retry_at = clock_.now() + e.retry_delay;
    return;
  }
  if (e.failing)
    platform::logf("→ {} 又写上了", file.string());
  e.failing = false;
  e.written = version;
  e.seen = stamped ? stamp_of(st) : Stamp{};
  if (e.version == version && (!e.has_text || e.text_version != version)) {
    e.text = std::make_shared<const std::string>(text);
    e.text_version = version;
    e.has_text = true;
  }
}

void KvStores::write_all() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mutex_);
    due_.reset();
    for (auto& [id, e] : entries_)
      all.push_back(e);
  }
  for (auto& e : all)
    write(*e, true);
  all.clear(); // a store borrowed here is never let go
  let_go_unused();
  schedule_retries();
}

std::optional<platform::SteadyTime> KvStores::next_write_locked() const {
  if (due_ && retry_)
    return std::min(*due_, *retry_);
  return due_ ? due_ : retry_;
}

std::optional<platform::SteadyTime> KvStores::next_write() const {
  std::lock_guard lock(mutex_);
  return next_write_locked();
}

// retry_ from the failing stores as they stand.
void KvStores::schedule_retries() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, e] : entries_)
      all.push_back(e);
  }
  std::optional<platform::SteadyTime> first;
  for (auto& e : all) {
    std::lock_guard lock(e->mutex);
    if (e->failing && e->version != e->written && (!first || e->retry_at < *first))
      first = e->retry_at;
  }
  {
    std::lock_guard lock(mutex_);
    retry_ = first;
  }
  changed_.notify_all();
}

void KvStores::write_due() {
  const platform::SteadyTime now = clock_.now();
  bool changes = false;
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mutex_);
    changes = due_ && *due_ <= now;
    if (changes)
      due_.reset();
    for (auto& [id, e] : entries_)
      all.push_back(e);
  }
  for (auto& e : all) {
    {
      std::lock_guard lock(e->mutex);
      if (e->version == e->written || (e->failing ? e->retry_at > now : !changes))
        continue;
    }
    write(*e, false);
  }
  all.clear(); // a store borrowed here is never let go
  let_go_unused();
  schedule_retries();
}

void KvStores::run_writer(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const auto next = next_write_locked();
    if (!next) {
      changed_.wait(lock, stop, [&] { return next_write_locked().has_value(); });
      continue;
    }
    if (const platform::SteadyTime now = clock_.now(); *next > now) {
      // Saves that come meanwhile join this write; one owed sooner (a change while only a
      // failed store's retry waits) ends the wait.
      clock_.wait_until(changed_, lock, stop, *next, [&] {
        const auto n = next_write_locked();
        return !n || *n < *next;
      });
      continue;
    }
    lock.unlock();
    write_due();
    lock.lock();
  }
}

size_t KvStores::held() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool KvStores::holds(int dir) const {
  auto identity = platform::file_identity(dir);
  std::lock_guard lock(mutex_);
  return identity && entries_.contains(*identity);
}

size_t KvStores::failing() const {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : entries_)
      all.push_back(e);
  }
  size_t n = 0;
  for (const auto& e : all) {
    std::lock_guard lock(e->mutex);
    n += e->failing ? 1 : 0;
  }
  return n;
}

KvStores& held_kv_stores() {
  static KvStores stores;
  return stores;
}

} // namespace pebblix::works
