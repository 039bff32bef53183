#pragma once
// The socket in the data folder, `instance.sock`, through which a second start asks the first to
// bring its window forward. The first keeps it at its name for as long as it runs: told by a watch
// on the folder that the name changed (deleted, renamed, replaced), it makes a new socket under a
// name of its own and renames it into place.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/come_forward.hpp"
#include "platform/instance_lock.hpp"

namespace pebblix::platform {

inline constexpr const char* kInstanceSocketName = "instance.sock";
// Each new socket is made at this prefix and six letters no other name holds, tried afresh where
// something stands, and then renamed into place.
inline constexpr const char* kInstanceSocketNextPrefix = "instance.next-";

// The second start's request to the first: one connection, waited on until the first answers,
// the connection ends or `bound` has passed.
[[nodiscard]] ComeForward ask_first_to_come_forward(const std::filesystem::path& data_dir,
                                                    std::chrono::milliseconds bound);

// The first's socket at `data_dir`/instance.sock, answering each request of the same user by
// calling `*present` on the main context of the thread that made it. Made only while `lock` is
// held (what it finds at the name is a dead instance's). Kept at the name as long as the lock's
// name still names its lock's file; a first whose lock file was lost leaves the name to whichever
// start holds the home now.
class InstanceSocket {
public:
  [[nodiscard]] static std::unique_ptr<InstanceSocket> listen(const std::filesystem::path& data_dir,
                                                              const InstanceLock& lock,
                                                              const std::function<void()>* present,
                                                              std::string& why);
  ~InstanceSocket();
  InstanceSocket(const InstanceSocket&) = delete;
  InstanceSocket& operator=(const InstanceSocket&) = delete;
  struct State; // the implementation's own

private:
  explicit InstanceSocket(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

} // namespace pebblix::platform
