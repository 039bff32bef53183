#pragma once
// One program per home. The first start holds the home's lock in the data folder and a name
// outside it, and listens there and on a socket beside the lock; a second start asks it to bring
// its window forward and ends. The starts that wait for the first show one window at a time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/come_forward.hpp"
#include "platform/instance_lock.hpp"
#include "platform/instance_name.hpp"
#include "platform/instance_socket.hpp"

namespace pebblix::platform {

// How long a start that finds the home held waits for its first to answer. A first still
// starting listens only late in its start and answers once its main loop runs, which a loaded
// machine may take long to reach; the dialog is for a first that has not answered by then.
inline constexpr std::chrono::milliseconds kFirstStartBound{25000};
// How often such a start asks again (the name, the lock, the socket) while no first answers.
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
  InstanceName name;       // for First: the home's name, Held unless something else holds it
  bool found_held = false; // another process held the home when this start looked
};

// What a start does about the home's first program. The name is asked first, whatever became of
// the data folder, and a start answered there touches no data folder; then the lock is taken and
// the socket asked even where the lock could be taken (a first whose lock file was lost still
// answers there). A first that holds the name or the lock is asked again every kAskAgainEvery
// until it answers, lets the home go, or `bound` has passed. A start that goes on as the first
// claims the name. `found_held`, when given, is called once, on the first finding the home held.
[[nodiscard]] InstanceStart start_instance(const std::filesystem::path& data_dir,
                                           std::chrono::milliseconds bound,
                                           const std::function<void()>& found_held = {});

// The first: answers each request of the same user, at the home's name (when `name` is Held) and
// at the socket in the data folder (while `lock` is held), by calling `present` on the main
// context of the thread that made it, and then saying so. Null, and `why`, where it can listen at
// neither; one that can listen only at the name says so in the log.
class ComeForwardListener {
public:
  [[nodiscard]] static std::unique_ptr<ComeForwardListener>
  listen(const std::filesystem::path& data_dir, const InstanceLock& lock, InstanceName name,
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
