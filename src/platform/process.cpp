#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace pebblix::platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status))
    s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    s.signal = WTERMSIG(status);
  return s;
}

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

void close_fd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

} // namespace

Child::Child(Child&& o) noexcept {
  *this = std::move(o);
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_fds();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    group_ = o.group_;
    reaped_ = o.reaped_;
    o.pid_ = o.pidfd_ = o.out_fd_ = o.err_fd_ = -1;
    o.reaped_ = true;
  }
  return *this;
}

Child::~Child() {
  close_fds();
}

void Child::close_fds() {
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void Child::kill_group() {
  if (pid_ <= 0 || reaped_)
    return; // after reaping the ids may belong to someone else
  if (group_)
    ::kill(-pid_, SIGKILL);
  else
    ::kill(pid_, SIGKILL);
}

ExitStatus Child::wait() {
  if (pid_ <= 0 || reaped_)
    return {};
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return decode(status);
}

std::optional<ExitStatus> Child::try_wait() {
  if (pid_ <= 0 || reaped_)
    return ExitStatus{};
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0)
    return std::nullopt;
  reaped_ = true;
  return r < 0 ? ExitStatus{} : decode(status);
}

void Child::detach() {
  if (pid_ > 0 && !reaped_) {
    pid_t pid = pid_;
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  reaped_ = true;
  close_fds();
  pid_ = -1;
}

std::expected<Child, std::error_code> spawn(const SpawnOptions& opts) {
  const std::string program = opts.program.string();
  if (program.empty() || has_nul(program))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const auto& a : opts.args)
    if (has_nul(a))
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (opts.env)
    for (const auto& e : *opts.env)
      if (has_nul(e))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (opts.cwd && has_nul(opts.cwd->string()))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]})
      close_fd(*fd);
  };
  if (opts.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) {
    auto ec = last_error();
    cleanup();
    return std::unexpected(ec);
  }
  if (opts.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    auto ec = last_error();
    cleanup();
    return std::unexpected(ec);
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.capture_stdout)
    posix_spawn_file_actions_adddup2(&fa.fa, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  if (opts.capture_stderr)
    posix_spawn_file_actions_adddup2(&fa.fa, err[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  if (opts.cwd)
    posix_spawn_file_actions_addchdir_np(&fa.fa, opts.cwd->c_str());
  // Descriptors another thread opened without O_CLOEXEC must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.a, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setflags(&attr.a, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : opts.args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& e : *opts.env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = opts.env ? envp.data() : environ;

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa.fa, &attr.a, argv.data(), env)
               : ::posix_spawn(&pid, program.c_str(), &fa.fa, &attr.a, argv.data(), env);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    cleanup();
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  Child c;
  c.pid_ = pid;
  c.pidfd_ = open_pidfd(pid);
  c.out_fd_ = out[0];
  c.err_fd_ = err[0];
  c.group_ = opts.own_process_group;
  c.reaped_ = false;
  return c;
}

std::expected<RunOutput, std::error_code>
run_captured(const SpawnOptions& opts, std::optional<std::chrono::milliseconds> deadline) {
  auto started = spawn(opts);
  if (!started)
    return std::unexpected(started.error());
  Child child = std::move(*started);
  using clock = std::chrono::steady_clock;
  const auto until = deadline ? std::optional(clock::now() + *deadline) : std::nullopt;
  // Output that a straggler of the group still holds open is not waited for forever.
  constexpr auto kDrainGrace = std::chrono::seconds(2);
  std::optional<clock::time_point> exited_at;

  RunOutput r;
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&r.out, &r.err};
  bool open[2] = {fds[0] >= 0, fds[1] >= 0};
  bool ended = false;
  char buf[65536];

  for (;;) {
    if (!ended) {
      if (child.pidfd() >= 0) {
        pollfd p{child.pidfd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
          ended = true;
      } else {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                0 &&
            info.si_pid == child.pid())
          ended = true;
      }
      if (ended)
        exited_at = clock::now();
    }
    if (ended && !open[0] && !open[1])
      break;
    auto now = clock::now();
    if (!ended && until && now >= *until) {
      r.timed_out = true;
      child.kill_group();
      ended = true;
      exited_at = now;
    }
    if (ended && exited_at && now - *exited_at >= kDrainGrace)
      break;

    std::vector<pollfd> pfds;
    std::vector<int> which;
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        pfds.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    if (!ended && child.pidfd() >= 0)
      pfds.push_back({child.pidfd(), POLLIN, 0});
    int timeout_ms = 50;
    if (child.pidfd() >= 0 && !ended)
      timeout_ms = -1;
    if (!ended && until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
      timeout_ms = timeout_ms < 0 ? static_cast<int>(left)
                                  : std::min<int>(timeout_ms, static_cast<int>(left));
    }
    if (ended)
      timeout_ms = 50;
    int n = ::poll(pfds.data(), pfds.size(), timeout_ms);
    if (n < 0 && errno != EINTR)
      break;
    for (size_t k = 0; k < which.size(); ++k) {
      if (pfds[k].revents == 0)
        continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0)
        sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        open[i] = false;
    }
  }
  // Leftovers of the group (helpers the program started) go with it.
  child.kill_group();
  r.status = child.wait();
  return r;
}

} // namespace pebblix::platform
