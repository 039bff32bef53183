#pragma once
// One program per home: a lock in the data folder, held while the program runs, and a socket
// beside it through which a second start asks the first to bring its window forward.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/unique_fd.hpp"

namespace pebblix::platform {

inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceSocketName = "instance.sock";
// How long a second start waits for the first to answer before it tells the child itself.
inline constexpr std::chrono::milliseconds kComeForwardBound{2000};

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
// without blocking and only a regular file.
[[nodiscard]] InstanceLock take_instance_lock(const std::filesystem::path& data_dir);

// How long a second start waits for a first that listens no more (its window has closed and it is
// ending) to let the lock go.
inline constexpr std::chrono::milliseconds kClosingBound{5000};

enum class ComeForward {
  Came,       // the first answered within the bound that its window came forward
  NoAnswer,   // it listens but did not answer: hung, or another user's
  NoListener, // nothing listens: the first is ending, or could not listen (a read-only home)
};

// The second start's request to the first.
[[nodiscard]] ComeForward ask_first_to_come_forward(const std::filesystem::path& data_dir,
                                                    std::chrono::milliseconds bound);

// take_instance_lock again and again until it is no longer Busy or `bound` has passed.
[[nodiscard]] InstanceLock wait_for_instance_lock(const std::filesystem::path& data_dir,
                                                  std::chrono::milliseconds bound);

// The first: answers each request of the same user by calling `present` on the main context of
// the thread that made it, and then saying so. Only while the lock is held (the socket it
// replaces is a dead instance's).
class ComeForwardListener {
public:
  [[nodiscard]] static std::unique_ptr<ComeForwardListener>
  listen(const std::filesystem::path& data_dir, std::function<void()> present, std::string& why);
  ~ComeForwardListener();
  ComeForwardListener(const ComeForwardListener&) = delete;
  ComeForwardListener& operator=(const ComeForwardListener&) = delete;

private:
  struct State;
  explicit ComeForwardListener(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

} // namespace pebblix::platform
