#pragma once
// One program per home: a lock in the data folder, held while the program runs, and a socket
// beside it through which a second start asks the first to bring its window forward. The starts
// that wait for the first show one window at a time (a lock of its own beside them).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/unique_fd.hpp"

namespace pebblix::platform {

inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceSocketName = "instance.sock";
// The first makes its socket here and renames it into place; as long as the socket's name, so that
// it fits wherever that does.
inline constexpr const char* kInstanceSocketNextName = "instance.next";
inline constexpr const char* kInstanceDialogName = "instance.dialog";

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

// flock(LOCK_EX | LOCK_NB) on `data_dir`/instance.lock, creating the folder and the file. Opens
// without blocking and only a regular file: anything else at the name (a FIFO, a folder, a device,
// a link) is set aside first, by one start at a time (a lock on the folder). Held only while the
// name still names the file locked: a file deleted or set aside meanwhile is tried again.
[[nodiscard]] InstanceLock take_instance_lock(const std::filesystem::path& data_dir);
// Test seam: called with the lock's path once its file is open and before it is locked, where
// another start could delete the file or set it aside. Empty: none.
void set_instance_lock_race(std::function<void(const std::filesystem::path&)> between);
// Test seam: called with the lock's path after the look at the name and before the open, where
// another start could put something else there. Empty: none.
void set_instance_lock_look_race(std::function<void(const std::filesystem::path&)> between);

enum class ComeForward {
  Came,       // the first answered within the bound that its window came forward
  NoAnswer,   // it listens but did not answer: hung, still starting, gone meanwhile, another user's
  NoListener, // nothing listens: the first is starting or ending, or could not listen
};

// The second start's request to the first: one connection, waited on until the first answers,
// the connection ends or `bound` has passed.
[[nodiscard]] ComeForward ask_first_to_come_forward(const std::filesystem::path& data_dir,
                                                    std::chrono::milliseconds bound);

// How long a start that finds the home held waits for its first to answer. A first still
// starting listens only late in its start and answers once its main loop runs, which a loaded
// machine may take long to reach; the dialog is for a first that has not answered by then.
inline constexpr std::chrono::milliseconds kFirstStartBound{25000};
// How often such a start tries the lock and the socket again while nothing listens.
inline constexpr std::chrono::milliseconds kAskAgainEvery{100};
// kFirstStartBound, or the milliseconds of PEBBLIX_FIRST_START_BOUND_MS where that is a number:
// the tests' way to wait out a first that does not answer without waiting 25 s.
[[nodiscard]] std::chrono::milliseconds first_start_bound();

struct InstanceStart {
  enum class Outcome {
    First,       // `lock` is Held, or Unavailable (the start goes on without it)
    CameForward, // a first answered: its window came forward and this start ends
    NoAnswer,    // a first holds the home and did not answer within the bound
  };
  Outcome outcome = Outcome::First;
  InstanceLock lock;
  bool found_held = false; // another process held the lock when this start looked
};

// What a start does about the home's first program. The socket is asked even where the lock could
// be taken (a first whose lock file was lost still answers there); a first that holds the lock is
// asked again every kAskAgainEvery until it answers, lets the lock go, or `bound` has passed.
// `found_held`, when given, is called once, on the first finding the lock held.
[[nodiscard]] InstanceStart start_instance(const std::filesystem::path& data_dir,
                                           std::chrono::milliseconds bound,
                                           const std::function<void()>& found_held = {});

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

// The first: answers each request of the same user by calling `present` on the main context of
// the thread that made it, and then saying so. Made only while `lock` is held (what it finds at
// the socket's name is a dead instance's). It keeps its socket at the name for as long as it
// runs: told by a watch on the data folder that the name changed (deleted, renamed, replaced), it
// makes a new socket and renames it into place, as long as the lock's name still names its lock's
// file; a first whose lock file was lost leaves the name to whichever start holds the home now.
class ComeForwardListener {
public:
  [[nodiscard]] static std::unique_ptr<ComeForwardListener>
  listen(const std::filesystem::path& data_dir, const InstanceLock& lock,
         std::function<void()> present, std::string& why);
  ~ComeForwardListener();
  ComeForwardListener(const ComeForwardListener&) = delete;
  ComeForwardListener& operator=(const ComeForwardListener&) = delete;
  struct State; // the implementation's own

private:
  explicit ComeForwardListener(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

} // namespace pebblix::platform
