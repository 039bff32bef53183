#pragma once
// The running agent, as the runner records it for a cancel: the pid of its guard (the runner's
// own child, the agent's parent; see src/agent_guard) together with a pidfd, so a cancel acts
// on this very process and never on a later one that got the same pid.
#include <sys/types.h>

#include <atomic>
#include <optional>

#include "platform/guarded.hpp"

namespace pebblix::turn::dw_tui {

class AgentIdentity {
public:
  // Takes ownership of `pidfd` (-1 when the kernel gave none).
  AgentIdentity(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  AgentIdentity(AgentIdentity&& o) noexcept;
  AgentIdentity& operator=(AgentIdentity&& o) noexcept;
  AgentIdentity(const AgentIdentity&) = delete;
  AgentIdentity& operator=(const AgentIdentity&) = delete;
  ~AgentIdentity();

  pid_t pid() const { return pid_; }
  // The guard leads a process group of its own; the agent is in it.
  pid_t pgid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // The pidfd shows no exit yet. Without a pidfd nothing proves the pid is still ours: false.
  bool alive() const;

private:
  pid_t pid_;
  int pidfd_;
};

// Filled by the runner from just after the start until the exit was seen, cleared before the
// child is reaped: while the slot holds an identity its pid and group id cannot be reused.
using AgentSlot = platform::Locked<std::optional<AgentIdentity>>;

// Ends the agent's whole tree and returns once it is gone: the guard is sent SIGTERM and ends
// every process below it, orphans included, then exits. One that has not exited within 2 s
// gets the old way: SIGKILL for its group and every descendant (found through /proc by their
// parent chain, each named by a pidfd before it is signalled).
void kill_agent_tree(const AgentIdentity& agent);

// The cancel (also what ends a turn in flight from elsewhere): raises `cancel_requested`, ends
// a live agent's whole tree and empties the slot (the runner reads the empty slot as its round
// stopped). The current project and its session are kept: a stop is no reason to forget the
// conversation about a work. True when a live agent was killed.
bool cancel_agent(std::atomic<bool>& cancel_requested, AgentSlot& slot);

} // namespace pebblix::turn::dw_tui
