#include "works/kv_stores.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  uint64_t version = 0;   // of the values, one more per batch that changed them
  uint64_t written = 0;   // the version on disk
  uint64_t attempted = 0; // the last version a write was tried for
  Stamp seen;             // the file as last read or written
  uint64_t used = 0;
  std::shared_ptr<const std::string> text; // of `text_version`
  uint64_t text_version = 0;
  bool has_text = false;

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
    ++version;
    written = attempted = version;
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

KvStores::KvStores(std::chrono::milliseconds interval) : interval_(interval) {}

std::shared_ptr<KvStores::Entry> KvStores::entry_of(int dir, const fs::path& shown) {
  auto identity = platform::file_identity(dir);
  if (!identity)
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

// Stores past the first kKvHeldStores, least recently used first, once all their values are on
// disk: read again when next needed.
void KvStores::let_go_unused() {
  std::lock_guard lock(mutex_);
  while (entries_.size() > kKvHeldStores) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.use_count() > 1) // in use right now
        continue;
      std::unique_lock held(it->second->mutex, std::try_to_lock);
      if (held && it->second->version == it->second->written &&
          (oldest == entries_.end() || it->second->used < oldest->second->used))
        oldest = it;
    }
    if (oldest == entries_.end())
      return;
    entries_.erase(oldest);
  }
}

std::vector<AppResult<void>> KvStores::apply(int dir, const fs::path& shown,
                                             const std::vector<KvOp>& ops) {
  auto e = entry_of(dir, shown);
  if (!e)
    return std::vector<AppResult<void>>(
        ops.size(),
        std::unexpected(AppError::db_op("project_dir: " + platform::io_error_text(last_error()))));
  std::vector<AppResult<void>> out(ops.size());
  bool changed = false;
  {
    std::lock_guard lock(e->mutex);
    e->sync();
    const AppError unread =
        AppError::db_op(platform::io_error_text(std::make_error_code(std::errc::file_too_large)));
    for (size_t i = 0; i < ops.size(); ++i) {
      const KvOp& op = ops[i];
      switch (op.kind) {
      case KvOp::Kind::Set: {
        if (op.key.size() > kKvMaxKeyBytes || op.value.size() > kKvMaxValueBytes) {
          out[i] = std::unexpected(AppError::db_op("kv key/value 过大"));
          continue;
        }
        if (e->unread) {
          out[i] = std::unexpected(unread);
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
          out[i] = std::unexpected(unread);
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
  if (changed) {
    {
      std::lock_guard lock(mutex_);
      if (!due_)
        due_ = std::chrono::steady_clock::now() + interval_;
    }
    changed_.notify_all();
  }
  return out;
}

std::string KvStores::text(int dir, const fs::path& shown) {
  auto e = entry_of(dir, shown);
  if (!e)
    return "{}";
  Members members;
  size_t bytes = 0;
  uint64_t version = 0;
  {
    std::lock_guard lock(e->mutex);
    e->sync();
    if (e->unread)
      return "{}";
    if (e->has_text && e->text_version == e->version)
      return *e->text;
    members = e->members; // the values are shared, not copied: the lock is held briefly
    bytes = e->bytes;
    version = e->version;
  }
  auto text = std::make_shared<const std::string>(text_of(members, bytes));
  std::lock_guard lock(e->mutex);
  if (e->version == version) {
    e->text = text;
    e->text_version = version;
    e->has_text = true;
  }
  return *text;
}

void KvStores::write(Entry& e) {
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
    version = e.attempted = e.version;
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
    platform::logf("⚠️ {} 没有写上: {}", file.string(),
                   platform::state_write_error_text(kKvFileName, w.error(), kMaxKvFileBytes));
    return;
  }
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
    write(*e);
  let_go_unused();
}

void KvStores::run_writer(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return due_.has_value(); }))
        return;
      // Saves that come meanwhile join this write.
      changed_.wait_until(lock, stop, *due_, [] { return false; });
      if (stop.stop_requested())
        return;
      due_.reset();
    }
    std::vector<std::shared_ptr<Entry>> owed;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, e] : entries_)
        owed.push_back(e);
    }
    for (auto& e : owed) {
      {
        // A write that failed is tried again with the next change, or at the way out.
        std::lock_guard lock(e->mutex);
        if (e->version == e->attempted)
          continue;
      }
      write(*e);
    }
    let_go_unused();
  }
}

size_t KvStores::held() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

KvStores& held_kv_stores() {
  static KvStores stores;
  return stores;
}

} // namespace pebblix::works
