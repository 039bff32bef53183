#include "works/works_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/scope_guard.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "works/prompt_blocks.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {
namespace {

constexpr uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Whatever changes an entry's own time, or the entries a folder holds.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                 IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_ONLYDIR | IN_DONT_FOLLOW;

// One entry of the root.
struct Work {
  bool link = false;      // read afresh each time, never watched
  bool is_dir = false;    // a plain folder
  bool unwatched = false; // out of watches: read afresh each time
  int top_wd = -1;
  std::vector<int> wds; // every watch it was given
  // What the blocks read, current while `read`.
  bool read = false;
  bool has_index = false;
  std::optional<fs::file_time_type> mtime;
  std::optional<fs::file_time_type> review;
  // review.md is a link: what it names may change where no watch of the work sees it, so its
  // time and kind are read each time, as the walk reads them.
  bool review_link = false;
  // The snapshot's value, current while `walked`.
  bool walked = false;
  int64_t newest = 0;
  bool in_snapshot = false; // a folder, links followed

  bool afresh() const { return link || unwatched; }
};

// What one walk of a work gave.
struct Walk {
  int64_t newest = 0;
  int top_wd = -1;
  std::vector<int> wds;
  bool out_of_watches = false;
};

} // namespace

struct WorksIndex::State {
  std::mutex mutex;
  fs::path root;
  platform::UniqueFd fd;
  int root_wd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool listed = false;
  std::vector<std::string> order; // the root's entries in directory order
  std::vector<Work*> slots;       // their works, in the same order, until the next listing
  std::unordered_map<std::string, Work> works;
  std::unordered_map<int, std::string> owner; // a watch and the work it lies in
  // The last snapshot, changed in place while the entries stay and every name is valid UTF-8.
  ProjectSnapshot snap;
  bool snap_current = false;
  bool plain_names = false;

  void reset() {
    fd.reset(); // and every watch with it
    root_wd = -1;
    listed = false;
    order.clear();
    slots.clear();
    works.clear();
    owner.clear();
    snap.clear();
    snap_current = false;
  }

  // The index usable for `at`: the root watched, every event taken in, the entries listed.
  bool ready(const fs::path& at) {
    if (at != root) {
      reset();
      root = at;
    }
    struct stat before {};
    if (::stat(root.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) {
      reset();
      return false;
    }
    if (fd && (before.st_dev != dev || before.st_ino != ino))
      reset(); // another folder at the path
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd && !watch_root(before))
        return false;
      if (drain())
        break;
      reset(); // something was missed: everything is read again
    }
    if (!fd)
      return false;
    if (!listed && !relist()) {
      reset();
      return false;
    }
    return true;
  }

  bool watch_root(const struct stat& before) {
    fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd)
      return false;
    root_wd = ::inotify_add_watch(fd.get(), root.c_str(), kRootMask);
    struct stat after {};
    if (root_wd < 0 || ::stat(root.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino) {
      reset();
      return false;
    }
    dev = after.st_dev;
    ino = after.st_ino;
    return true;
  }

  // False when the events no longer tell everything: the queue overflowed, the root went.
  bool drain() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return errno == EAGAIN;
      if (n == 0)
        return true;
      for (const char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (!take(*ev))
          return false;
      }
    }
  }

  bool take(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW)
      return false;
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    if (ev.wd == root_wd) {
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
        return false;
      if (name.empty())
        return true;
      if (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
        listed = false;
        forget(std::string(name));
      } else if (auto w = works.find(std::string(name)); w != works.end()) {
        w->second.read = false; // the folder's own time
      }
      return true;
    }
    auto o = owner.find(ev.wd);
    if (o == owner.end())
      return true;
    auto w = works.find(o->second);
    if (ev.mask & IN_IGNORED)
      owner.erase(o);
    if (w == works.end())
      return true;
    Work& work = w->second;
    const bool top = ev.wd == work.top_wd;
    if (top) {
      work.read = false;
      if (ev.mask & IN_IGNORED)
        work.top_wd = -1;
    }
    // The snapshot leaves out the files review.md* at the top, which a dream rewrites.
    if (!(top && name.starts_with("review.md") && !(ev.mask & IN_ISDIR)))
      work.walked = false;
    return true;
  }

  void forget(const std::string& name) {
    auto it = works.find(name);
    if (it == works.end())
      return;
    for (int wd : it->second.wds)
      if (auto o = owner.find(wd); o != owner.end() && o->second == name) {
        ::inotify_rm_watch(fd.get(), wd);
        owner.erase(o);
      }
    works.erase(it);
    snap_current = false;
  }

  // One pass over the root's entries: no call per entry but for a type readdir does not give.
  bool relist() {
    platform::UniqueFd dir_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd)
      return false;
    DIR* dir = ::fdopendir(dir_fd.get());
    if (!dir)
      return false;
    (void)dir_fd.release();
    platform::ScopeGuard close_dir([&] { ::closedir(dir); });
    std::vector<std::string> names;
    errno = 0;
    while (const struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..")
        continue;
      auto [it, added] = works.try_emplace(name);
      if (added) {
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
          else
            it->second.unwatched = true; // gone or unreadable: as the walk finds it
        }
        it->second.link = type == DT_LNK;
        it->second.is_dir = type == DT_DIR;
        it->second.in_snapshot = it->second.is_dir;
      }
      names.push_back(std::move(name));
      errno = 0;
    }
    if (errno != 0)
      return false;
    const std::unordered_set<std::string> present(names.begin(), names.end());
    std::vector<std::string> gone;
    for (const auto& [name, w] : works)
      if (!present.contains(name))
        gone.push_back(name);
    for (const auto& name : gone)
      forget(name);
    order = std::move(names);
    slots.clear();
    for (const auto& name : order)
      slots.push_back(&works.at(name));
    listed = true;
    snap_current = false;
    return true;
  }

  int add_watch(const std::string& name, Work& w, const fs::path& dir) {
    int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kFolderMask);
    if (wd < 0) {
      if (errno == ENOSPC || errno == ENOMEM)
        w.unwatched = true;
      return -1;
    }
    owner.insert_or_assign(wd, name);
    w.wds.push_back(wd);
    return wd;
  }

  // The folder watched first, then read, so a change after the read is an event.
  void read(const std::string& name, Work& w) {
    const fs::path dir = root / name;
    if (w.top_wd < 0)
      w.top_wd = add_watch(name, w, dir);
    if (w.unwatched)
      return;
    w.has_index = false;
    w.mtime.reset();
    w.review.reset();
    w.review_link = false;
    struct stat st {};
    w.has_index = ::lstat((dir / "index.html").c_str(), &st) == 0;
    std::error_code ec;
    auto t = fs::last_write_time(dir, ec);
    if (!ec)
      w.mtime = t;
    struct stat review {};
    if (::lstat((dir / "review.md").c_str(), &review) == 0) {
      w.review_link = S_ISLNK(review.st_mode);
      if (S_ISREG(review.st_mode))
        w.review = file_time_of(review);
    }
    w.read = w.top_wd >= 0;
  }

  Walk walk(const fs::path& dir) const {
    Walk r;
    r.newest = project_newest_mtime(dir, [&](const fs::path& sub) {
      int wd = ::inotify_add_watch(fd.get(), sub.c_str(), kFolderMask);
      if (wd < 0) {
        // A folder gone or unreadable meanwhile is an event at its parent.
        if (errno == ENOSPC || errno == ENOMEM)
          r.out_of_watches = true;
        return;
      }
      if (sub == dir)
        r.top_wd = wd;
      r.wds.push_back(wd);
    });
    return r;
  }

  // Walks every plain folder whose value is not current, side by side for many; gives their
  // names.
  std::vector<std::string> walk_stale() {
    std::vector<std::pair<const std::string*, Work*>> stale;
    for (size_t i = 0; i < order.size(); ++i)
      if (Work& w = *slots[i]; w.is_dir && !w.afresh() && !w.walked)
        stale.emplace_back(&order[i], &w);
    std::vector<Walk> walks(stale.size());
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    if (threads == 1 || stale.size() < 256) {
      for (size_t i = 0; i < stale.size(); ++i)
        walks[i] = walk(root / *stale[i].first);
    } else {
      std::atomic<size_t> next{0};
      std::vector<std::jthread> pool;
      for (size_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < stale.size();)
            walks[i] = walk(root / *stale[i].first);
        });
    }
    // Every folder to the work it now lies in first: a folder that moved from one work to
    // another keeps its watch, whichever of the two is taken first below.
    for (size_t i = 0; i < stale.size(); ++i)
      for (int wd : walks[i].wds)
        owner.insert_or_assign(wd, *stale[i].first);
    for (size_t i = 0; i < stale.size(); ++i) {
      const std::string& name = *stale[i].first;
      Work& w = *stale[i].second;
      Walk& r = walks[i];
      // Watches of folders that left the work go.
      const std::unordered_set<int> kept(r.wds.begin(), r.wds.end());
      for (int wd : w.wds)
        if (auto o = owner.find(wd); !kept.contains(wd) && o != owner.end() && o->second == name) {
          ::inotify_rm_watch(fd.get(), wd);
          owner.erase(o);
        }
      w.wds = std::move(r.wds);
      if (r.top_wd >= 0)
        w.top_wd = r.top_wd;
      w.newest = r.newest;
      w.unwatched = w.unwatched || r.out_of_watches;
      w.walked = !w.unwatched;
    }
    std::vector<std::string> names;
    names.reserve(stale.size());
    for (const auto& [name, w] : stale)
      names.push_back(*name);
    return names;
  }

  fs::directory_entry entry(const std::string& name) const {
    std::error_code ec;
    return fs::directory_entry(root / name, ec);
  }
};

WorksIndex::WorksIndex() : state_(std::make_unique<State>()) {}
WorksIndex::~WorksIndex() = default;

std::string WorksIndex::recent_works_block(const fs::path& works_root, size_t limit,
                                           const platform::Clock& clock) {
  std::lock_guard held(state_->mutex);
  State& s = *state_;
  if (!s.ready(works_root))
    return works::recent_works_block(works_root, limit, clock);
  auto root_canon = canonical_path(works_root);
  if (!root_canon)
    return {};
  // Only the newest `limit` are named, so the many others stay keys: the time and the place in
  // the directory order, which decides between equal times as the walk's stable sort does.
  struct Key {
    fs::file_time_type mtime;
    size_t at;
  };
  std::vector<Key> keys;
  std::unordered_map<size_t, RecentWorkEntry> read_afresh;
  for (size_t at = 0; at < s.order.size(); ++at) {
    const std::string& name = s.order[at];
    Work& w = *s.slots[at];
    if (w.is_dir && !w.afresh() && !w.read)
      s.read(name, w);
    if (w.afresh()) {
      if (auto r = recent_work_entry(s.entry(name), *root_canon)) {
        keys.push_back({r->mtime, at});
        read_afresh.emplace(at, std::move(*r));
      }
    } else if (w.is_dir && w.has_index && w.mtime) {
      keys.push_back({*w.mtime, at});
    }
  }
  // With a limit of 0 one entry still gives the block its frame.
  const size_t shown = std::min(keys.size(), std::max<size_t>(limit, 1));
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(shown), keys.end(),
                    [](const Key& a, const Key& b) {
                      return a.mtime != b.mtime ? a.mtime > b.mtime : a.at < b.at;
                    });
  std::vector<RecentWorkEntry> works;
  for (size_t i = 0; i < shown; ++i) {
    const size_t at = keys[i].at;
    if (auto r = read_afresh.find(at); r != read_afresh.end())
      works.push_back(std::move(r->second));
    else
      works.push_back({works_root / s.order[at], keys[i].mtime, platform::lossy_utf8(s.order[at])});
  }
  return render_recent_works(std::move(works), limit, clock);
}

std::string WorksIndex::project_reviews_block(const fs::path& works_root,
                                              const std::optional<std::string>& current_dir) {
  std::lock_guard held(state_->mutex);
  State& s = *state_;
  if (!s.ready(works_root))
    return works::project_reviews_block(works_root, current_dir);
  auto root_canon = canonical_path(works_root);
  if (!root_canon)
    return {};
  const std::optional<fs::path> current_canon = current_project_canonical(current_dir);
  platform::UniqueFd root_fd(::open(works_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd)
    return {};
  // Keys in the order the block looks at them; a candidate is made only when it is asked for.
  struct Key {
    bool current;
    fs::file_time_type mtime;
    size_t at;
  };
  std::vector<Key> keys;
  std::unordered_map<size_t, ReviewCandidate> read_afresh;
  for (size_t at = 0; at < s.order.size(); ++at) {
    const std::string& name = s.order[at];
    Work& w = *s.slots[at];
    if (w.is_dir && !w.afresh() && !w.read)
      s.read(name, w);
    if (w.afresh()) {
      if (auto c = review_candidate(s.entry(name), root_fd.get(), *root_canon, current_canon)) {
        keys.push_back({c->current, c->mtime, at});
        read_afresh.emplace(at, std::move(*c));
      }
    } else if (w.is_dir && w.review_link) {
      struct stat st {};
      if (::fstatat(root_fd.get(), (name + "/review.md").c_str(), &st, 0) == 0 &&
          S_ISREG(st.st_mode))
        keys.push_back(
            {current_canon && *root_canon / name == *current_canon, file_time_of(st), at});
    } else if (w.is_dir && w.review) {
      keys.push_back({current_canon && *root_canon / name == *current_canon, *w.review, at});
    }
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.current != b.current)
      return a.current;
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.at < b.at;
  });
  size_t next = 0;
  return render_project_reviews(
      *root_canon, current_dir, current_canon, [&]() -> std::optional<ReviewCandidate> {
        if (next == keys.size())
          return std::nullopt;
        const Key& k = keys[next++];
        if (auto c = read_afresh.find(k.at); c != read_afresh.end())
          return c->second;
        return ReviewCandidate{works_root / s.order[k.at], k.mtime, k.current};
      });
}

ProjectSnapshot WorksIndex::snapshot(const fs::path& works_root) {
  std::lock_guard held(state_->mutex);
  State& s = *state_;
  if (!s.ready(works_root))
    return snapshot_project_mtimes(works_root);
  std::vector<std::string> changed = s.walk_stale();
  for (size_t at = 0; at < s.order.size(); ++at) { // links and the unwatched: read each time
    Work& w = *s.slots[at];
    if (!w.afresh())
      continue;
    const std::string& name = s.order[at];
    std::error_code ec;
    w.in_snapshot = w.link ? fs::is_directory(works_root / name, ec) && !ec : w.is_dir;
    if (w.in_snapshot)
      w.newest = project_newest_mtime(works_root / name);
    changed.push_back(name);
  }
  if (s.snap_current && s.plain_names) {
    for (const auto& name : changed)
      if (const Work& w = s.works.at(name); w.in_snapshot)
        s.snap[name] = w.newest;
      else
        s.snap.erase(name);
  } else {
    // In directory order: of two names that read alike, the later one's time stands.
    s.snap.clear();
    s.plain_names = true;
    for (size_t at = 0; at < s.order.size(); ++at)
      if (const Work& w = *s.slots[at]; w.in_snapshot) {
        std::string key = platform::lossy_utf8(s.order[at]);
        s.plain_names = s.plain_names && key == s.order[at];
        s.snap[std::move(key)] = w.newest;
      }
    s.snap_current = true;
  }
  return s.snap;
}

} // namespace pebblix::works
