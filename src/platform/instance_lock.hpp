#pragma once
// The locks of a home in its data folder: `instance.lock`, held while the program runs, and
// `instance.dialog`, the turn by which the starts that wait show one window at a time.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/unique_fd.hpp"

namespace pebblix::platform {

inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceDialogName = "instance.dialog";
// Of what was found at the lock's or the socket's name and set aside, the latest this many are
// kept: something that comes back there at every start must not fill the folder.
inline constexpr std::size_t kInstanceSetAsideKept = 3;

struct InstanceLock {
  enum class State {
    Held,        // this process runs for the home
    Busy,        // another process holds it
    Unavailable, // no lock can be made here (a read-only home): the start goes on without
  };
  State state = State::Unavailable;
  UniqueFd fd; // held until the process ends; no child inherits it, so it dies with the process
  std::string reason; // for Unavailable
};

// The points at which another start may change the lock's name under this one, each called with
// the lock's path; empty: none. A caller that plays that other start (a test) puts its change
// there.
struct InstanceLockRaces {
  // After the look at the name and before the open: something else may come to the name.
  std::function<void(const std::filesystem::path&)> after_look;
  // Once the file is open and before it is locked: the file may be deleted or set aside.
  std::function<void(const std::filesystem::path&)> before_lock;
};

// flock(LOCK_EX | LOCK_NB) on `data_dir`/instance.lock, creating the folder and the file. Opens
// without blocking and only a regular file: anything else at the name (a FIFO, a folder, a device,
// a link) is set aside first, by one start at a time (a lock on the folder). Held only while the
// name still names the file locked: a file deleted or set aside meanwhile is tried again.
[[nodiscard]] InstanceLock take_instance_lock(const std::filesystem::path& data_dir,
                                              const InstanceLockRaces& races = {});

// The one window a start that waits may show (its notice, then its dialog), among the starts of a
// home: flock(LOCK_EX | LOCK_NB) on `data_dir`/instance.dialog, held until `fd` closes.
struct DialogTurn {
  enum class State {
    Taken,       // this start may show its window
    Shown,       // another start shows one
    Unavailable, // no such lock here (a read-only home, something odd at the name): show anyway
  };
  State state = State::Unavailable;
  UniqueFd fd;
};
[[nodiscard]] DialogTurn take_dialog_turn(const std::filesystem::path& data_dir);

} // namespace pebblix::platform
