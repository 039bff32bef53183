#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace pebblix::platform {

InstanceLock take_instance_lock(const fs::path& data_dir, const InstanceLockRaces& races) {
  InstanceLock out;
  // Made as every other user of the folder makes it; where it cannot be, the open says why.
  (void)data_dir_at(data_dir);
  const fs::path path = data_dir / kInstanceLockName;
  constexpr int kFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  // Starts look at the name and set aside what they found one at a time: a start that looked
  // earlier would otherwise set aside the file another has just locked. A start stopped in here
  // keeps the others waiting a moment only.
  UniqueFd folder(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; folder && i < 100 && ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A try that meets a name changed under it goes round again; a name that never stays is taken
  // as one where no lock can be made.
  for (int tries = 0; tries < 20; ++tries) {
    struct stat at {};
    if (::lstat(path.c_str(), &at) == 0 && !S_ISREG(at.st_mode)) {
      auto kept = set_aside_file(path);
      if (!kept) {
        if (kept.error() == std::errc::no_such_file_or_directory)
          continue; // gone meanwhile
        out.reason = fmt::format("{}: not a regular file, and setting it aside failed: {}",
                                 path.string(), io_error_text(kept.error()));
        return out;
      }
      log_line(fmt::format("⚠️ {} 不是普通文件, 已移到 {}\n", path.string(),
                           kept->string()));
      keep_latest_set_aside(path, kInstanceSetAsideKept, *kept);
    }
    if (races.after_look)
      races.after_look(path);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    // A read-only home keeps the lock file an earlier start made; a lock needs no writing.
    const int made = fd ? 0 : errno;
    if (made == EROFS || made == EACCES)
      fd = UniqueFd(::open(path.c_str(), O_RDONLY | kFlags));
    if (!fd) {
      if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
        continue; // something odd came to the name since the look
      out.reason = fmt::format("{}: {}", path.string(), errno_text(made));
      return out;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      out.reason = fmt::format("{}: {}", path.string(), errno_text(errno));
      return out;
    }
    if (!S_ISREG(st.st_mode))
      continue;
    if (races.before_lock)
      races.before_lock(path);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        out.state = InstanceLock::State::Busy;
        return out;
      }
      out.reason = fmt::format("{}: {}", path.string(), errno_text(errno));
      return out;
    }
    // A lock on a file the name no longer names (deleted, or set aside by a start that found
    // something odd there) keeps nobody out.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
      continue;
    out.state = InstanceLock::State::Held;
    out.fd = std::move(fd);
    return out;
  }
  out.reason = fmt::format("{}: changed on every try", path.string());
  return out;
}

DialogTurn take_dialog_turn(const fs::path& data_dir) {
  DialogTurn out;
  const fs::path path = data_dir / kInstanceDialogName;
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd && (errno == EROFS || errno == EACCES))
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return out;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      out.state = DialogTurn::State::Shown;
    return out;
  }
  out.state = DialogTurn::State::Taken;
  out.fd = std::move(fd);
  return out;
}

} // namespace pebblix::platform
