// pebblix-agent-guard PARENT_PID PROGRAM [ARG...]
//
// Stands between the program and the coding agent, so that nothing the agent starts outlives
// its round. It is a child subreaper: whatever the agent starts and then leaves behind (a
// helper in a session of its own, a double-forked daemon) comes back to it instead of to init,
// and it reaps all of it. It runs PROGRAM with ARG... as they are (argv[0] is PROGRAM), in our
// environment, working folder and standard descriptors.
//
// When the agent exits, and on SIGTERM, SIGINT or SIGHUP (SIGTERM also comes when the thread
// that started us ends: PARENT_PID names its process, to catch a parent that was gone before
// we could ask for that), every process below us is killed, again and again until none is left
// and all are reaped; then we end as the agent did: its exit code, or its signal.
//
// Descriptor 3, when open, is the start report: closed without a word once PROGRAM runs, or
// given the errno of its failed exec (4 bytes, native order), after which we exit 127.
// PROGRAM is a path: no PATH lookup.
//
// Plain libc on purpose: started for every round, it has to start at once.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr int kReportFd = 3;
// The sweep gives up after this long (a process stuck in the kernel ignores even SIGKILL for a
// while); what is left then goes to init when we exit.
constexpr long kSweepLimitMs = 10000;

void say(const char* what) {
  const char* prefix = "pebblix-agent-guard: ";
  (void)!::write(2, prefix, std::strlen(prefix));
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, "\n", 1);
}

long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool parse_pid(const char* s, pid_t& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v <= 0)
    return false;
  out = static_cast<pid_t>(v);
  return true;
}

// The parent of `pid` from /proc/<pid>/stat, or 0.
pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0)
    return 0;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": the name may hold spaces and brackets.
  const char* close = std::strrchr(buf, ')');
  if (!close || close[1] != ' ' || close[2] == '\0' || close[3] != ' ')
    return 0;
  return static_cast<pid_t>(std::strtol(close + 4, nullptr, 10));
}

// Every process below us, parents before their children, in `out`; how many. A walk over
// /proc by parent, repeated until a pass adds nothing, as parents may be listed after their
// children.
size_t descendants(pid_t self, pid_t* out, size_t cap) {
  size_t count = 0;
  for (bool grew = true; grew && count < cap;) {
    grew = false;
    DIR* d = ::opendir("/proc");
    if (!d)
      return count;
    while (dirent* e = ::readdir(d)) {
      pid_t pid;
      if (!parse_pid(e->d_name, pid) || pid == self)
        continue;
      bool known = false;
      for (size_t i = 0; i < count && !known; ++i)
        known = out[i] == pid;
      if (known)
        continue;
      pid_t parent = parent_of(pid);
      bool ours = parent == self;
      for (size_t i = 0; i < count && !ours; ++i)
        ours = out[i] == parent;
      if (ours && count < cap) {
        out[count++] = pid;
        grew = true;
      }
    }
    ::closedir(d);
  }
  return count;
}

// SIGKILL through a pidfd, once the process it names is seen to still hang below us (its
// parent is us or one of `tree`): a pid that ended and went to someone else meanwhile is left
// alone. Our own children cannot be reused before we reap them.
void kill_below(pid_t self, pid_t pid, const pid_t* tree, size_t n) {
  auto below = [&] {
    pid_t parent = parent_of(pid);
    bool ours = parent == self;
    for (size_t i = 0; i < n && !ours; ++i)
      ours = tree[i] == parent;
    return ours;
  };
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    if (below())
      ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0);
    ::close(static_cast<int>(fd));
    return;
  }
  if (errno != ENOSYS)
    return; // gone
#endif
  if (below())
    ::kill(pid, SIGKILL);
}

struct Agent {
  pid_t pid = -1;
  bool ended = false;
  int status = 0;
};

// Reaps every child that has ended; notes the agent's status.
void reap(Agent& agent) {
  for (;;) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p <= 0)
      return;
    if (p == agent.pid) {
      agent.ended = true;
      agent.status = st;
    }
  }
}

bool has_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Kills everything below us until nothing is left and all of it is reaped.
void sweep(pid_t self, Agent& agent, const sigset_t& waited) {
  static pid_t found[65536];
  const long until = now_ms() + kSweepLimitMs;
  for (;;) {
    reap(agent);
    size_t n = descendants(self, found, sizeof found / sizeof found[0]);
    if (n == 0 && !has_children())
      return;
    // Leaves first would let a parent fork again meanwhile; all at once, then look again.
    for (size_t i = 0; i < n; ++i)
      kill_below(self, found[i], found, n);
    if (now_ms() > until) {
      say("descendants still running after the sweep limit");
      return;
    }
    timespec slice{0, 5 * 1000 * 1000};
    ::sigtimedwait(&waited, nullptr, &slice);
  }
}

[[noreturn]] void end_as(const Agent& agent) {
  if (!agent.ended)
    std::_Exit(1);
  if (WIFEXITED(agent.status))
    std::_Exit(WEXITSTATUS(agent.status));
  if (WIFSIGNALED(agent.status)) {
    const int sig = WTERMSIG(agent.status);
    // The same signal ends us, without a core file of ours.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }
  std::_Exit(1);
}

// Whether descriptor 3 was open when we started (later it may be any file of ours).
bool g_reporting = false;

void report(int err) {
  if (!g_reporting)
    return;
  g_reporting = false;
  if (err != 0)
    (void)!::write(kReportFd, &err, sizeof err);
  ::close(kReportFd);
}

// Forks the agent; its exec error, 0 when it runs.
int start_agent(char** argv, pid_t self, Agent& agent) {
  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0)
    return errno;
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(exec_error[0]);
    ::close(exec_error[1]);
    return err;
  }
  if (pid == 0) {
    // Should we be killed outright, the agent goes with us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != self)
      std::_Exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGCHLD, SIG_DFL);
    ::execve(argv[0], argv, environ);
    int err = errno;
    (void)!::write(exec_error[1], &err, sizeof err);
    std::_Exit(127);
  }
  ::close(exec_error[1]);
  agent.pid = pid;
  int err = 0;
  ssize_t n;
  while ((n = ::read(exec_error[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(exec_error[0]);
  return n == static_cast<ssize_t>(sizeof err) ? (err != 0 ? err : EIO) : 0;
}

void on_child(int) {}

} // namespace

int main(int argc, char** argv) {
  g_reporting = ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC) == 0;
  pid_t parent = 0;
  if (argc < 3 || !parse_pid(argv[1], parent)) {
    say("usage: pebblix-agent-guard PARENT_PID PROGRAM [ARG...]");
    report(EINVAL);
    return 127;
  }

  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  // A handler, not the default: a blocked SIGCHLD then surely waits for sigtimedwait.
  struct sigaction sa {};
  sa.sa_handler = on_child;
  ::sigaction(SIGCHLD, &sa, nullptr);

  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  if (::getppid() != parent) {
    report(ESRCH);
    return 127; // the program is gone already: start nothing
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    int err = errno;
    say("cannot become a child subreaper");
    report(err);
    return 127;
  }

  const pid_t self = ::getpid();
  Agent agent;
  if (int err = start_agent(argv + 2, self, agent); err != 0) {
    report(err);
    sweep(self, agent, waited);
    return 127;
  }
  report(0);

  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&waited, &info);
    if (sig < 0)
      continue;
    if (sig == SIGCHLD) {
      reap(agent);
      if (agent.ended)
        break;
      continue;
    }
    break; // told to end
  }
  sweep(self, agent, waited);
  end_as(agent);
}
