/*
 * Reads, writes, lists and identifies files through Linux system calls, reporting their failures
 * as error codes. The whole-file writers share write_via_sibling, which fills a temporary sibling,
 * syncs it and hands it to the caller's publish step; that step alone decides whether an existing
 * name may be replaced. The state-file writers sit on top: they check the size bound, then what
 * stands at the name, and pass failures to refused, which logs them and folds the "not a regular
 * file" errors into one code. The bounded read, the append and open_regular_within open with
 * O_NONBLOCK and judge the type from the descriptor afterwards. The one piece of shared state is
 * the atomic counter behind the temporary names.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <stdio.h> // renameat2
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace pebblix::platform {
namespace {

// Keeps names apart when two threads ask within the same nanosecond or the clock is set back; the
// pid in the name does the same between running processes.
std::atomic<uint64_t> g_tmp_counter{0};

// Takes errno as it stands at the moment of the call, in the system category, so io_error_text can
// print its number.
std::error_code last_error() {
  return {errno, std::system_category()};
}

} // namespace

// An empty `data` succeeds without a single write call.
std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same remainder is tried again.
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    // A write may take less than it was given: of 10 bytes with 4 accepted, the next round offers
    // the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string io_error_text(const std::error_code& ec) {
  // Codes from last_error are in the system category and those from make_error_code(std::errc) in
  // the generic one; on Linux both carry errno values, so ENOENT ends in "(os error 2)" either
  // way. Other categories number their errors differently, so only their own message is used.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
  return ec.message();
}

bool has_parent_component(std::string_view p) {
  size_t start = 0;
  // `i` runs one past the last character so that the end of the text closes the final component
  // like a separator does. In "a/../b" the slash at index 4 closes the component that started at
  // 2, which is ".."; "a..b" is one component and passes.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (p.substr(start, i - start) == "..")
        return true;
      start = i + 1;
    }
  }
  return false;
}

fs::path unique_tmp_path(const fs::path& target) {
  fs::path p = target;
  // "dir/name/" has an empty file name, so it is stepped back to "dir/name". The comparison with
  // the parent stops the loop at "/", which is its own parent.
  while (!p.empty() && p.filename().empty() && p.has_parent_path() && p != p.parent_path())
    p = p.parent_path(); // trailing separators
  std::string name = p.filename().string();
  // The root, "." and ".." cannot be given a sibling by changing their last component, so for them
  // the temporary name starts with "f" and is placed inside `target` instead of beside it.
  bool has_name = !name.empty() && name != ".." && name != "." && p != p.root_path();
  if (!has_name)
    name = "f";
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock before 1970 gives a negative count; zero keeps a minus sign out of the name.
  if (ns < 0)
    ns = 0;
  uint64_t n = g_tmp_counter.fetch_add(1);
  // The whole sibling must fit NAME_MAX; a long target name is cut on a character boundary.
  const std::string unique = fmt::format(".{}.{}.{}.tmp", ::getpid(), ns, n);
  const std::string base = lossy_utf8(name);
  // The unique part is kept whole and only the base is cut. With pid 42, 19 digits of nanoseconds
  // and counter 7 it takes 1+2+1+19+1+1+4 = 29 bytes, which leaves 226 for the base. It stays far
  // below NAME_MAX whatever the numbers, so the subtraction cannot wrap.
  std::string tmp = std::string(cut_at_boundary(base, NAME_MAX - unique.size())) + unique;
  if (!has_name)
    return target / tmp;
  return p.parent_path() / tmp;
}

// Parses from the right, because the target's own name may hold dots.
// "notes.md.42.1700000000000000000.7.tmp" gives up "7", then the 19 digits, then "42", and
// "notes.md" is left over as the name, which must not be empty.
bool is_unique_tmp_name(std::string_view name) {
  if (!name.ends_with(".tmp"))
    return false;
  name.remove_suffix(4);
  for (int field = 0; field < 3; ++field) { // counter, nanoseconds, pid
    size_t dot = name.rfind('.');
    // The second test refuses an empty field, as in "a..tmp", which the digit loop below would let
    // through.
    if (dot == std::string_view::npos || dot + 1 == name.size())
      return false;
    std::string_view digits = name.substr(dot + 1);
    if (field == 1 && digits.size() != 19)
      return false;
    for (char c : digits)
      if (c < '0' || c > '9')
        return false;
    name = name.substr(0, dot);
  }
  return !name.empty();
}

std::string fit_file_name(std::string_view stem, std::string_view suffix) {
  // The sizes are unsigned, so a suffix of NAME_MAX bytes or more must be caught before the
  // subtraction. With a 5-byte suffix the stem gets up to 250 bytes.
  size_t room = suffix.size() >= NAME_MAX ? 0 : NAME_MAX - suffix.size();
  return std::string(cut_at_boundary(stem, room)) + std::string(suffix);
}

namespace {

// The new content in a unique sibling of `target` in the folder `dir` (AT_FDCWD: `target` is a
// path of its own), fsynced; `publish` moves it to `target` (the sibling is removed when that
// fails), then the folder is fsynced.
template <typename Fill, typename Publish>
std::expected<void, std::error_code>
write_via_sibling(int dir, const fs::path& target, const Fill& fill, mode_t mode, Publish publish) {
  fs::path tmp = unique_tmp_path(target);
  // O_EXCL makes the open fail when the name is already taken, so a file or link left there is
  // never written into. A failure here has created nothing, so there is nothing to remove.
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return std::unexpected(last_error());
  // Callers pass last_error() as the argument, so errno is captured before the close and unlinkat
  // in here can change it.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(ec);
  };
  if (auto w = fill(fd); !w)
    return fail(w.error());
  if (::fchmod(fd, mode) != 0)
    return fail(last_error()); // umask must not widen or narrow it
  // Comes after both the content and the mode are set and before publish, so that the target's
  // name never leads to a file whose bytes have not been synced.
  if (::fsync(fd) != 0)
    return fail(last_error());
  // The descriptor is not closed again on failure: Linux releases it even when close reports an
  // error, and the number may already belong to another thread's file.
  if (::close(fd) != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(last_error());
  }
  // On success publish must have used up the temporary name, by moving or unlinking it, because
  // nothing after this point removes it.
  if (auto p = publish(tmp); !p) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return p;
  }
  // The folder sync makes the new name durable. Its result is ignored in both branches, since the
  // file is already published and could not be taken back by reporting an error.
  if (dir != AT_FDCWD) {
    ::fsync(dir);
    return {};
  }
  // A bare name such as "notes.txt" has no parent path, and its folder is the current one.
  fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

} // namespace

std::expected<void, std::error_code> write_file_atomic(const fs::path& target,
                                                       std::string_view data, mode_t mode) {
  // The lambda holds a view of the caller's bytes; that is enough because fill runs before this
  // call returns.
  return write_file_atomic_with(
      target, [data](int fd) { return write_all(fd, data); }, mode);
}

std::expected<void, std::error_code>
write_file_atomic_with(const fs::path& target,
                       const std::function<std::expected<void, std::error_code>(int fd)>& fill,
                       mode_t mode) {
  return write_via_sibling(AT_FDCWD, target, fill, mode,
                           [&](const fs::path& tmp) -> std::expected<void, std::error_code> {
                             // rename replaces the target in one step but only within one file
                             // system, which is why the temporary file is a sibling and not in a
                             // general temporary folder.
                             if (::rename(tmp.c_str(), target.c_str()) != 0)
                               return std::unexpected(last_error());
                             return {};
                           });
}

std::expected<void, std::error_code> write_file_atomic_at(int dir, std::string_view name_view,
                                                          std::string_view data, mode_t mode) {
  const std::string name(name_view);
  // The name must be a single component. A slash would let it lead out of the open folder `dir`,
  // and "." or ".." name folders.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return write_via_sibling(
      dir, fs::path(name), [data](int fd) { return write_all(fd, data); }, mode,
      [&](const fs::path& tmp) -> std::expected<void, std::error_code> {
        if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
          return std::unexpected(last_error());
        return {};
      });
}

namespace {

// A name set_aside_file gave beside a file: "<name>.broken-<stamp>" or "…-<n>".
struct SetAsideName {
  std::string stamp;
  unsigned n = 0; // 0: the stamp alone
};

// Reads a name back into stamp and number. After the prefix, "20240101_000000" gives number 0 and
// "20240101_000000-2" gives 2; anything else after the stamp makes it a foreign name, which keeps
// it out of the numbering and out of the removal.
std::optional<SetAsideName> set_aside_name(std::string_view name, std::string_view prefix) {
  constexpr size_t kStamp = std::string_view("20240101_000000").size();
  if (!name.starts_with(prefix))
    return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  // The length is tested first so that the 15 characters of the stamp exist before they are looked
  // at.
  if (rest.size() < kStamp || !std::ranges::all_of(rest.substr(0, kStamp), [](char c) {
        return c == '_' || std::isdigit(static_cast<unsigned char>(c));
      }))
    return std::nullopt;
  SetAsideName out{std::string(rest.substr(0, kStamp))};
  if (const std::string_view tail = rest.substr(kStamp); !tail.empty()) {
    const auto [end, ec] = std::from_chars(tail.data() + 1, tail.data() + tail.size(), out.n);
    // The number must fill the whole tail, so "-2x" is refused. "-0" is refused as well because 0
    // stands for a name without a number. An overflowing number or a lone "-" shows up in `ec`.
    if (tail[0] != '-' || out.n == 0 || ec != std::errc() || end != tail.data() + tail.size())
      return std::nullopt;
  }
  return out;
}

std::string set_aside_prefix(const fs::path& path) {
  return path.filename().native() + ".broken-";
}

} // namespace

// Settles the name in two steps: the listing proposes the first number to try, and the rename
// claims it. The listing alone would not do, because another process can take the name in between.
std::expected<fs::path, std::error_code> set_aside_file(const fs::path& path) {
  const std::string stamp = file_stamp_utc(system_clock().now());
  const std::string base = path.native() + ".broken-" + stamp;
  // After the highest number the stamp has beside it, so that the names keep the order in which
  // things were set aside even where older ones have been removed.
  unsigned first = 0;
  const std::string prefix = set_aside_prefix(path);
  // With "-2" as the highest for this stamp, `first` becomes 3; with only the bare stamp it
  // becomes 1. A folder that cannot be listed leaves it at 0, and the loop below then finds a free
  // number by trying.
  for (const auto& e : list_dir_or_empty(path.parent_path()))
    if (auto kept = set_aside_name(e.path().filename().native(), prefix);
        kept && kept->stamp == stamp)
      first = std::max(first, kept->n + 1);
  for (unsigned n = first; n < first + 100; ++n) {
    fs::path to(n == 0 ? base : fmt::format("{}-{}", base, n));
    // RENAME_NOREPLACE makes the kernel refuse a taken name in the same step as the move. EEXIST
    // moves on to the next number, at most 100 of them; any other error would come back for each
    // name, so it ends the search.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return to;
    if (errno != EEXIST)
      return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

void keep_latest_set_aside(const fs::path& path, size_t keep, const fs::path& newest) {
  struct Kept {
    SetAsideName name;
    fs::path path;
  };
  std::vector<Kept> found;
  const std::string prefix = set_aside_prefix(path);
  // `newest` is left out of the candidates, so it cannot be removed even when the clock went back
  // and its stamp sorts as an older one.
  for (const auto& e : list_dir_or_empty(path.parent_path()))
    if (auto name = set_aside_name(e.path().filename().native(), prefix);
        name && e.path().filename() != newest.filename())
      found.push_back({std::move(*name), e.path()});
  // `newest` takes one of the `keep` places. With keep 3 and five others found, two of them stay
  // and three go; with keep 0 all the others go and `newest` still stays.
  const size_t others = keep > 0 ? keep - 1 : 0;
  if (found.size() <= others)
    return;
  // Latest first. Stamps have a fixed width and compare as text, while the number compares as a
  // number, so "-10" counts as later than "-9".
  std::ranges::sort(found, [](const Kept& a, const Kept& b) {
    return std::tie(a.name.stamp, a.name.n) > std::tie(b.name.stamp, b.name.n);
  });
  for (size_t i = others; i < found.size(); ++i) {
    std::error_code ec;
    // The error is dropped on purpose of the loop: one entry that cannot be removed does not keep
    // the rest from being tried.
    fs::remove_all(found[i].path, ec);
  }
}

std::expected<void, std::error_code> write_file_new(const fs::path& target, std::string_view data,
                                                    mode_t mode) {
  return write_via_sibling(
      AT_FDCWD, target, [data](int fd) { return write_all(fd, data); }, mode,
      [&](const fs::path& tmp) -> std::expected<void, std::error_code> {
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
          return {};
        // EINVAL comes from a file system that does not support the flag and ENOSYS from a kernel
        // without the call. Any other error is final, EEXIST among them, which is how a taken name
        // is reported.
        if (errno != EINVAL && errno != ENOSYS)
          return std::unexpected(last_error());
        // A file system without the flag: a hard link is created only where no name stands.
        if (::link(tmp.c_str(), target.c_str()) != 0)
          return std::unexpected(last_error());
        ::unlink(tmp.c_str());
        return {};
      });
}

std::expected<DirEntries, std::error_code> list_dir(const fs::path& dir, EntryKind kind) {
  DirEntries out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(ec);
  // When increment fails it also turns `it` into the end iterator, so the loop stops as if the
  // listing were complete. The check after the loop is what tells a broken listing from a finished
  // one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      return std::unexpected(ec);
    // A separate code for the type query, so that one unreadable entry is skipped without ending
    // the listing. For EntryKind::Any the type is not queried.
    std::error_code e2;
    bool keep = kind == EntryKind::Any ||
                (kind == EntryKind::Directory ? it->is_directory(e2) : it->is_regular_file(e2));
    if (keep && !e2)
      out.push_back(*it);
  }
  if (ec)
    return std::unexpected(ec);
  return out;
}

DirEntries list_dir_or_empty(const fs::path& dir, EntryKind kind) {
  return list_dir(dir, kind).value_or(DirEntries{});
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(last_error());
  // The largest size_t serves as "no limit"; callers that need a bound use read_file_bounded.
  return read_fd(fd.get(), std::numeric_limits<size_t>::max());
}

std::expected<fs::path, std::error_code> fd_path(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0)
    return std::unexpected(last_error());
  // readlink cuts a long path silently and reports only what it stored. A completely filled buffer
  // may therefore be a cut path and is refused.
  if (static_cast<size_t>(n) >= buf.size())
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  buf.resize(static_cast<size_t>(n));
  return fs::path(buf);
}

std::expected<struct stat, std::error_code> stat_single_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(last_error());
  // The type is tested before the link count, because folders usually have several links and would
  // otherwise be reported as EMLINK.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (st.st_nlink > 1)
    return std::unexpected(std::make_error_code(std::errc::too_many_links));
  return st;
}

std::expected<UniqueFd, std::error_code> open_regular_within(const fs::path& path,
                                                             const fs::path& root, int flags) {
  // c_str() ends at the first NUL, so the system would open a shorter path than the one the caller
  // named.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the process's controlling one. The type can only be judged once the descriptor exists.
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(last_error());
  if (auto st = stat_single_regular(fd.get()); !st)
    return std::unexpected(st.error());
  // The kernel's path has its links already resolved, so comparing it with `root` judges where the
  // file really lies.
  auto real = fd_path(fd.get());
  if (!real)
    return std::unexpected(real.error());
  // Component-wise: "/root-other" is not within "/root".
  auto r = root.begin();
  auto p = real->begin();
  for (; r != root.end(); ++r, ++p) {
    // A root written with a trailing "/" ends in an empty component, which has no counterpart to
    // compare.
    if (r->empty())
      continue;
    if (p == real->end() || *p != *r)
      return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  }
  return fd;
}

std::expected<UniqueFd, std::error_code> open_folder_below(const fs::path& root,
                                                           const fs::path& below) {
  // Refuses ".." up front because O_NOFOLLOW does not stop it: it is a real folder entry and would
  // climb out of the root. The NUL tests keep c_str() from cutting a path short.
  if (below.empty() || below.is_absolute() || has_parent_component(below.native()) ||
      root.native().find('\0') != std::string::npos ||
      below.native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return std::unexpected(last_error());
  // Stays false when `below` is something like ".", which has components but leads nowhere.
  // Without it the root itself would be returned as a folder below the root.
  bool stepped = false;
  for (const fs::path& part : below) {
    if (part.empty() || part == ".")
      continue;
    // O_NOFOLLOW covers only the last component of a path, so each part is opened by itself from
    // the folder before it. "a//b/./c" takes three steps: a, b and c.
    UniqueFd next(
        ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next)
      return std::unexpected(last_error());
    dir = std::move(next);
    stepped = true;
  }
  if (!stepped)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return dir;
}

std::expected<FileIdentity, std::error_code> file_identity_at(int dirfd, const char* path,
                                                              int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0)
    return std::unexpected(last_error());
  FileIdentity id;
  id.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  // The mask says which fields the file system filled in. Without a birth time both parts stay
  // zero, and identities are then compared by the remaining fields.
  if (sx.stx_mask & STATX_BTIME) {
    id.birth_sec = sx.stx_btime.tv_sec;
    id.birth_nsec = sx.stx_btime.tv_nsec;
  }
  return id;
}

std::expected<FileIdentity, std::error_code> file_identity(int fd) {
  // An empty path names the open file itself: there is no link to follow or not.
  auto id = file_identity_at(fd, "", AT_EMPTY_PATH);
  int generation = 0;
  // A file system without generations fails the ioctl; that is no error here, and the field stays
  // zero.
  if (id && ::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
    id->generation = static_cast<uint32_t>(generation);
  return id;
}

// Starts at the descriptor's current position and leaves it at the end when it succeeds.
std::expected<std::string, std::error_code> read_fd(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    if (n == 0)
      return out;
    // Tested before appending, so `out` never grows past `limit`. With a limit of 100 a file of
    // exactly 100 bytes is returned, and one of 101 fails with nothing handed back.
    if (out.size() + static_cast<size_t>(n) > limit)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    out.append(buf, static_cast<size_t>(n));
  }
}

// The buffer is allocated at its full size before reading, so `n` should be a length the caller
// has bounded. Asking for 100 bytes at offset 950 of a 1000-byte file returns 50.
std::expected<std::string, std::error_code> read_at(int fd, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return std::unexpected(last_error());
    // End of file. The resize below drops the zero bytes that were never filled.
    if (r == 0)
      break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

std::expected<std::string, std::error_code> read_regular_fd(int fd, size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<uint64_t>(st.st_size) > limit)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // Passes the same limit on, since the size from fstat can be out of date by the time the bytes
  // are read.
  return read_fd(fd, limit);
}

std::expected<std::string, std::error_code> read_file_bounded(const fs::path& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(last_error());
  auto text = read_regular_fd(fd.get(), limit);
  // Only the size refusal is logged here; other errors, such as a missing file, are left for the
  // caller to judge.
  if (!text && text.error() == std::errc::file_too_large)
    log_line(fmt::format("⚠️ {} 超过 {} bytes 的上限, 没有读, 文件原样保留",
                         path.string(), limit));
  return text;
}

namespace {

std::error_code not_regular() {
  return std::make_error_code(std::errc::invalid_argument);
}

// Logs why a state file was not written and returns the error for the caller to pass on. `limit`
// and `would_be` matter only to the size message.
std::unexpected<std::error_code> refused(const fs::path& path, std::error_code ec, size_t limit,
                                         size_t would_be) {
  if (ec == std::errc::file_too_large)
    log_line(fmt::format(
        "⚠️ {} 写了会到 {} bytes, 超过 {} bytes 的上限, 没有写, 文件原样保留",
        path.string(), would_be, limit));
  else if (names_no_regular_file(ec))
    log_line(fmt::format("⚠️ {} 不是普通文件, 没有写", path.string()));
  else
    log_line(fmt::format("⚠️ {} 写不了: {}", path.string(), io_error_text(ec)));
  // ENXIO and EISDIR are turned into EINVAL, so callers see one code for a name that holds no
  // regular file.
  return std::unexpected(names_no_regular_file(ec) ? not_regular() : ec);
}

// The regular file a state file's name stands for, opened without blocking: the name itself, or
// with links followed the file at its end. ENOENT when nothing stands at the name.
std::expected<fs::path, std::error_code> regular_target(const fs::path& path, AtLink links) {
  struct stat lst {};
  // An ENOENT from here means the name is free, and the callers go on to create the file.
  if (::lstat(path.c_str(), &lst) != 0)
    return std::unexpected(last_error());
  // Returned without opening it, so a file that may not be read can still be replaced.
  if (S_ISREG(lst.st_mode))
    return path;
  if (!S_ISLNK(lst.st_mode))
    return std::unexpected(not_regular());
  // The descriptor's type decides: a FIFO with a writer, a device, a folder are all refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // A dangling link gives ENOENT too, but the name is taken. It is changed to EINVAL so that
  // callers do not mistake it for a free name.
  if (!fd)
    return std::unexpected(errno == ENOENT ? not_regular() : last_error()); // a link to nothing
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(not_regular());
  // The link's own name becomes the target and the rename replaces the link. The file at its end
  // was checked all the same, so a link to a folder or device has already been refused.
  if (links == AtLink::Replace)
    return path;
  // The path of the file at the link's end, so the sibling and the rename land in that file's
  // folder and the link stays.
  return fd_path(fd.get());
}

} // namespace

std::expected<void, std::error_code> write_state_file(const fs::path& path, std::string_view data,
                                                      mode_t mode, size_t limit, AtLink links) {
  // Checked before anything on disk is touched, so data that is too long leaves no temporary file.
  if (data.size() > limit)
    return refused(path, std::make_error_code(std::errc::file_too_large), limit, data.size());
  fs::path target = path;
  // ENOENT is the one error that is let through: `target` then stays `path`, and the write creates
  // it.
  if (auto t = regular_target(path, links))
    target = std::move(*t);
  else if (t.error() != std::errc::no_such_file_or_directory)
    return refused(path, t.error(), limit, data.size());
  if (auto w = write_file_atomic(target, data, mode); !w)
    return refused(path, w.error(), limit, data.size());
  return {};
}

std::expected<void, std::error_code> write_state_file_if(const fs::path& path,
                                                         std::string_view data, mode_t mode,
                                                         size_t limit, AtLink links,
                                                         const std::function<bool()>& unchanged) {
  if (data.size() > limit)
    return refused(path, std::make_error_code(std::errc::file_too_large), limit, data.size());
  fs::path target = path;
  // Remembers that nothing stood at the name, which later decides between a replacing rename and
  // one that only creates.
  bool fresh = false;
  if (auto t = regular_target(path, links))
    target = std::move(*t);
  else if (t.error() == std::errc::no_such_file_or_directory)
    fresh = true;
  else
    return refused(path, t.error(), limit, data.size());
  // One code for both ways of losing the race: `unchanged` saying no, and a file appearing at a
  // name that was free.
  const auto again = std::make_error_code(std::errc::resource_unavailable_try_again);
  auto w = write_via_sibling(
      AT_FDCWD, target, [data](int fd) { return write_all(fd, data); }, mode,
      [&](const fs::path& tmp) -> std::expected<void, std::error_code> {
        if (!unchanged())
          return std::unexpected(again);
        if (!fresh) {
          if (::rename(tmp.c_str(), target.c_str()) != 0)
            return std::unexpected(last_error());
          return {};
        }
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
          return {};
        if (errno == EEXIST)
          return std::unexpected(again);
        if (errno != EINVAL && errno != ENOSYS)
          return std::unexpected(last_error());
        // The link fallback can lose to a newcomer too, so its EEXIST gets the same answer as the
        // rename's.
        if (::link(tmp.c_str(), target.c_str()) != 0)
          return std::unexpected(errno == EEXIST ? again : last_error());
        ::unlink(tmp.c_str());
        return {};
      });
  // Must come before refused, which would log a normal request to read again and retry as a failed
  // write.
  if (!w && w.error() == again)
    return w;
  if (!w)
    return refused(path, w.error(), limit, data.size());
  return {};
}

std::expected<void, std::error_code> write_state_file_at(int dir, std::string_view name,
                                                         const fs::path& shown,
                                                         std::string_view data, mode_t mode,
                                                         size_t limit) {
  if (data.size() > limit)
    return refused(shown, std::make_error_code(std::errc::file_too_large), limit, data.size());
  const std::string n(name);
  struct stat lst {};
  // Looks at the name itself without following a link. ENOENT falls through and the file is
  // created below.
  if (::fstatat(dir, n.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return refused(shown, last_error(), limit, data.size());
  } else if (!S_ISREG(lst.st_mode)) {
    // stat, never open: a FIFO at the end of a link must not block the save.
    struct stat st {};
    // The tests run in order: the entry must be a link, its end must exist, and that end must be a
    // regular file. The link is then replaced by the rename in write_file_atomic_at.
    if (!S_ISLNK(lst.st_mode) || ::fstatat(dir, n.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
      return refused(shown, not_regular(), limit, data.size());
  }
  if (auto w = write_file_atomic_at(dir, name, data, mode); !w)
    return refused(shown, w.error(), limit, data.size());
  return {};
}

// A name that can never be a state file: a FIFO (with or without a reader), a device, a socket,
// a folder. ENXIO is a FIFO without a reader or a socket, EISDIR a folder opened for writing.
bool names_no_regular_file(const std::error_code& ec) {
  // Comparing with std::errc matches by meaning, so codes from errno in the system category and
  // those made by make_error_code in the generic one are both recognised.
  return ec == std::errc::invalid_argument || ec == std::errc::no_such_device_or_address ||
         ec == std::errc::is_a_directory;
}

std::expected<UniqueFd, std::error_code> open_for_append(const fs::path& path, mode_t mode) {
  // Non-blocking until the type is known: a FIFO with a reader opens, and only fstat tells.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd)
    return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(not_regular());
  // The flags are read first so that only O_NONBLOCK is cleared and O_APPEND stays. Callers get an
  // ordinary blocking descriptor.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(last_error());
  return fd;
}

std::expected<void, std::error_code> append_file(const fs::path& path, std::string_view data,
                                                 mode_t mode, size_t limit) {
  auto fd = open_for_append(path, mode);
  if (!fd)
    return refused(path, fd.error(), limit, data.size());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return refused(path, last_error(), limit, data.size());
  // Added up in 64 bits from the size the file has now. With 900 bytes on disk, 200 to add and a
  // limit of 1000, would_be is 1100 and nothing is appended; reaching exactly 1000 is allowed.
  const uint64_t would_be = static_cast<uint64_t>(st.st_size) + data.size();
  if (would_be > limit)
    return refused(path, std::make_error_code(std::errc::file_too_large), limit,
                   static_cast<size_t>(would_be));
  if (auto w = write_all(fd->get(), data); !w)
    return refused(path, w.error(), limit, data.size());
  return {};
}

// Gives the file name alone, while the log lines written by refused carry the full path.
std::string state_write_error_text(const fs::path& path, const std::error_code& ec, size_t limit) {
  const std::string name = path.filename().string();
  if (ec == std::errc::file_too_large)
    return fmt::format("{} 已到 {} bytes 的上限, 没有写", name, limit);
  if (names_no_regular_file(ec))
    return fmt::format("{} 不是普通文件, 没有写", name);
  return io_error_text(ec);
}

} // namespace pebblix::platform
