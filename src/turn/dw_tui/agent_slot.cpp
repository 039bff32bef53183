#include "turn/dw_tui/agent_slot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace pebblix::turn::dw_tui {
namespace {

int pidfd_open(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0)
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

void pidfd_kill(int pidfd, int sig = SIGKILL) {
  ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

// How long the guard has to end the tree and exit before everything is killed from here.
constexpr int kGuardGraceMs = 2000;

// The parent of `pid` by /proc, or 0.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "pid (comm) state ppid ...": the name may hold spaces and brackets.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size())
    return 0;
  try {
    return static_cast<pid_t>(std::stol(stat.substr(close + 4)));
  } catch (...) {
    return 0;
  }
}

std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> tree;
  DIR* d = ::opendir("/proc");
  if (!d)
    return tree;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0')
      continue;
    if (pid_t parent = parent_of(static_cast<pid_t>(pid)))
      tree.emplace(parent, static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return tree;
}

} // namespace

AgentIdentity::AgentIdentity(AgentIdentity&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_) {
  o.pidfd_ = -1;
}

AgentIdentity& AgentIdentity::operator=(AgentIdentity&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0)
      ::close(pidfd_);
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    o.pidfd_ = -1;
  }
  return *this;
}

AgentIdentity::~AgentIdentity() {
  if (pidfd_ >= 0)
    ::close(pidfd_);
}

bool AgentIdentity::alive() const {
  if (pidfd_ < 0)
    return false;
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void kill_agent_tree(const AgentIdentity& agent) {
  // The guard ends everything below it (what the agent left behind has come back to it) and
  // exits; its exit is waited for, so the tree is gone when this returns.
  if (agent.pidfd() >= 0) {
    pidfd_kill(agent.pidfd(), SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardGraceMs);
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{agent.pidfd(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (n > 0)
        return;
      if (n == 0 || errno != EINTR)
        break;
    }
    platform::logf("→ cancel_xiaomu: guard pid={} did not end in time, killing its tree\n",
                   agent.pid());
  }
  // A guard that does not answer (stopped, stuck): everything below it is killed from here,
  // each descendant named by a pidfd, then checked to still have the parent it was found
  // under: a pid that ended and was reused meanwhile is left alone.
  std::vector<int> found;
  auto tree = children_by_parent();
  std::vector<pid_t> todo = {agent.pid()};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [from, to] = tree.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      int fd = pidfd_open(it->second);
      if (fd < 0)
        continue;
      if (parent_of(it->second) != parent) {
        ::close(fd);
        continue;
      }
      found.push_back(fd);
      todo.push_back(it->second);
    }
  }
  // The agent is not reaped while it is in the slot, so its group id is still its own.
  ::kill(-agent.pgid(), SIGKILL);
  if (agent.pidfd() >= 0)
    pidfd_kill(agent.pidfd());
  for (int fd : found) {
    pidfd_kill(fd);
    ::close(fd);
  }
}

bool cancel_agent(std::atomic<bool>& cancel_requested, AgentSlot& slot) {
  cancel_requested.exchange(true);
  return slot.with([&](std::optional<AgentIdentity>& agent) {
    if (!agent)
      return false;
    const pid_t pid = agent->pid();
    const bool alive = agent->alive();
    if (alive) {
      platform::logf("→ cancel_xiaomu: killing driftwing-tui pid={}\n", pid);
      kill_agent_tree(*agent);
    } else {
      platform::logf("→ cancel_xiaomu: pid={} 已经不是 driftwing-tui, 跳过 kill\n", pid);
    }
    agent.reset();
    return alive;
  });
}

} // namespace pebblix::turn::dw_tui
