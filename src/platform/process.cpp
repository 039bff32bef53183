/*
 * Starts programs with posix_spawn and follows them to their end. spawn fills a Child with the
 * pid, a pidfd where the system gives one, and the read ends of the captured pipes; ChildStream
 * owns such a child, pump feeds its output to the readers, and reap then collects its status.
 * Exits are first seen without reaping, which keeps the pid and group id reserved while signals
 * may still be sent. Once reaped_ is set, the signalling and waiting methods do nothing.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace pebblix::platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// A pidfd turns readable when its process exits, so poll can wait on it. With -1 the callers look
// at the exit at intervals instead.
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

// Sets the code or the signal, according to how the child ended: exit(3) gives code 3, a SIGKILL
// gives signal 9.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status))
    s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    s.signal = WTERMSIG(status);
  return s;
}

// The strings are passed on as C strings, which a NUL inside would silently cut short.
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

// Declared ahead because Child::end uses it; the definition follows spawn.
std::optional<ExitStatus> exit_seen(pid_t pid, std::error_code& ec);

} // namespace

Child::Child(Child&& o) noexcept {
  *this = std::move(o);
}

// Closes the descriptors held so far but neither ends nor reaps the process they belonged to;
// ChildStream does that before it assigns. The source is marked reaped, so its methods no longer
// touch the process.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_fds();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    group_ = o.group_;
    reaped_ = o.reaped_;
    term_grace_ = o.term_grace_;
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

// The negative pid addresses the whole group, whose id equals the child's pid because spawn asks
// for a new group with id 0.
void Child::kill_group() {
  if (pid_ <= 0 || reaped_)
    return; // after reaping the ids may belong to someone else
  if (group_)
    ::kill(-pid_, SIGKILL);
  else
    ::kill(pid_, SIGKILL);
}

// With a grace, SIGTERM goes to the child alone, which can then wind up its helpers itself; the
// rest of the group is left for kill_group.
void Child::signal_end() {
  if (pid_ <= 0 || reaped_)
    return;
  if (term_grace_)
    ::kill(pid_, SIGTERM); // unreaped: the pid is still this child's
  else
    kill_group();
}

// Blocks for up to the grace and does not reap: wait() must still follow.
void Child::end() {
  if (pid_ <= 0 || reaped_)
    return;
  signal_end();
  if (term_grace_) {
    const auto until = std::chrono::steady_clock::now() + *term_grace_;
    std::error_code ec;
    while (!exit_seen(pid_, ec) && !ec) {
      // Rounded up, so that 0.4 ms left becomes a 1 ms poll and not a busy loop of zero waits.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
      } else {
        ::usleep(10 * 1000);
      }
    }
  }
  // What is left of the group (all of it, when the child did not end in time).
  kill_group();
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

// None means still running. A failed wait also marks the child as reaped and gives an empty
// status.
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
  // GLib's child watch reaps it (the program's web processes are watched the same way); the
  // source goes once the child has ended.
  if (pid_ > 0 && !reaped_)
    g_child_watch_add(
        pid_, [](GPid, gint, gpointer) {}, nullptr);
  // Set although GLib does the reaping, so that nothing here signals or waits for a pid that is
  // now GLib's to collect.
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
  // At 3 already, dup2 onto itself would leave its close-on-exec flag; one above is moved.
  UniqueFd moved_pass;
  int pass = opts.pass_fd;
  // Descriptors 0 to 2 are moved as well: the actions below replace those numbers before this one
  // is copied to 3.
  if (pass >= 0 && pass <= 3) {
    moved_pass.reset(::fcntl(pass, F_DUPFD_CLOEXEC, 4));
    if (!moved_pass)
      return std::unexpected(last_error());
    pass = moved_pass.get();
  }

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // close_fd leaves -1 behind, so this can also run after the write ends were closed, without
  // closing a number twice.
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

  // The child performs these actions in the order they are added. The pipe ends and the passed
  // descriptor must be copied before the final closefrom closes their originals; the copies made
  // by dup2 do not carry close-on-exec.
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
  if (pass >= 0)
    posix_spawn_file_actions_adddup2(&fa.fa, pass, 3);
  // Descriptors another thread opened without O_CLOEXEC must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, pass >= 0 ? 4 : 3);

  SpawnAttr attr;
  // Blocked and ignored signals survive an exec. Both are reset so that the child does not inherit
  // this program's settings, such as a blocked SIGTERM.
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

  // The pointers borrow from `program` and `opts`, which must stay unchanged until the spawn call
  // returns.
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
  // No env means this process's own environment; an env that is present but empty gives the child
  // an empty one.
  char** env = opts.env ? envp.data() : environ;

  pid_t pid = -1;
  // A name without a slash is searched for on PATH; one with a slash is used as a path.
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa.fa, &attr.a, argv.data(), env)
               : ::posix_spawn(&pid, program.c_str(), &fa.fa, &attr.a, argv.data(), env);
  // While this process kept a write end open, reading the pipe would never reach end of file.
  close_fd(out[1]);
  close_fd(err[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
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
  c.term_grace_ = opts.sigterm_grace;
  return c;
}

namespace {

// The exit of a child that is not reaped yet; none while it runs.
std::optional<ExitStatus> exit_seen(pid_t pid, std::error_code& ec) {
  // Zeroed because waitid with WNOHANG also succeeds when nothing has exited; si_pid then stays 0
  // and differs from `pid`. WNOWAIT leaves the child to be reaped later.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  // A failed wait yields an empty status along with `ec`, so callers stop asking as they would
  // after an exit.
  if (rc < 0) {
    ec = last_error();
    return ExitStatus{};
  }
  if (info.si_pid != pid)
    return std::nullopt;
  ExitStatus st;
  // si_status holds the exit code after a normal exit and the signal number otherwise.
  if (info.si_code == CLD_EXITED)
    st.code = info.si_status;
  else
    st.signal = info.si_status;
  return st;
}

// Splits a pipe's bytes for its reader.
struct PipeState {
  int fd = -1;
  const PipeReader* reader = nullptr;
  // The start of a line whose newline has not arrived yet.
  std::string pending;
  // False once the reader wants no more. The pipe is still read and its bytes dropped, so the
  // child does not block on a full pipe.
  bool taking = true;
  bool overlong = false; // dropping the rest of a line past the reader's bound

  // Without on_line the bytes go on as they come. With it, lines are put together across reads and
  // handed over without their "\n" or "\r\n".
  void feed(std::string_view bytes) {
    if (!taking)
      return;
    if (!reader->on_line) {
      if (reader->on_bytes)
        reader->on_bytes(bytes);
      else
        taking = false;
      return;
    }
    while (taking && !bytes.empty()) {
      size_t nl = bytes.find('\n');
      size_t part = nl == std::string_view::npos ? bytes.size() : nl;
      // The newline is not counted, a "\r" is. With max_line 10 and 6 bytes pending, 4 more fit
      // and a fifth makes the line overlong. Subtracting on this side cannot wrap, given that
      // bound on pending.
      if (!overlong && part > reader->max_line - pending.size()) { // pending never exceeds it
        overlong = true;
        // Swapping with an empty string releases the memory, which clear() may keep.
        std::string().swap(pending);
      }
      if (nl == std::string_view::npos) {
        if (!overlong)
          pending.append(bytes);
        return;
      }
      // This newline ends the dropped line; the next one is taken normally.
      if (overlong) {
        overlong = false;
        bytes.remove_prefix(nl + 1);
        continue;
      }
      std::string_view line;
      // A line that lies whole in this read is passed as a view without a copy. Either way the
      // view holds only during the on_line call.
      if (pending.empty()) {
        line = bytes.substr(0, nl);
      } else {
        pending.append(bytes.substr(0, nl));
        line = pending;
      }
      if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      taking = reader->on_line(line);
      pending.clear();
      bytes.remove_prefix(nl + 1);
    }
    if (!taking)
      pending.clear();
  }

  // Hands over a last line that had no newline. An overlong one left nothing pending, so its tail
  // is not mistaken for a line.
  void finish() {
    if (taking && reader->on_line && !pending.empty()) {
      std::string_view line = pending;
      if (line.back() == '\r')
        line.remove_suffix(1);
      reader->on_line(line);
    }
    pending.clear();
    taking = false;
  }
};

} // namespace

std::expected<ChildStream, std::error_code> ChildStream::start(const SpawnOptions& opts) {
  auto c = spawn(opts);
  if (!c)
    return std::unexpected(c.error());
  return ChildStream(std::move(*c));
}

// The child held so far is ended and reaped first, so it is not left running or as a zombie.
ChildStream& ChildStream::operator=(ChildStream&& o) noexcept {
  if (this != &o) {
    if (!child_.reaped_) {
      child_.end();
      child_.wait();
    }
    child_ = std::move(o.child_);
  }
  return *this;
}

// Can block for the SIGTERM grace and then until the killed child is gone.
ChildStream::~ChildStream() {
  if (!child_.reaped_) {
    child_.end();
    child_.wait();
  }
}

ExitStatus ChildStream::reap() {
  return child_.wait();
}

// Returns when the child has exited and its pipes are closed, when the drain grace after the exit
// is over, or when polling fails. The readers are called on this thread. The child stays unreaped,
// so reap() must follow for it to be collected.
StreamEnd ChildStream::pump(const PipeReader& out, const PipeReader& err, const PumpOptions& opts) {
  using clock = std::chrono::steady_clock;
  StreamEnd end;
  if (child_.reaped_) {
    end.wait_error = std::make_error_code(std::errc::no_child_process);
    return end;
  }
  const auto until = opts.deadline ? std::optional(clock::now() + *opts.deadline) : std::nullopt;

  // The stop callback only wakes the loop; the kill happens here, on the owner's thread.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake >= 0 && opts.stop.stop_possible())
    on_stop.emplace(opts.stop, std::function<void()>([wake] {
                      uint64_t one = 1;
                      (void)!::write(wake, &one, sizeof one);
                    }));

  PipeState pipes[2] = {{child_.out_fd_, &out, {}, true}, {child_.err_fd_, &err, {}, true}};
  // An output that was not captured has no descriptor and counts as closed from the start.
  bool open[2] = {pipes[0].fd >= 0, pipes[1].fd >= 0};
  std::optional<ExitStatus> exited;
  std::optional<clock::time_point> exited_at;
  // Set when a child with a SIGTERM grace was told to end: the group's SIGKILL is due then.
  std::optional<clock::time_point> kill_due;
  char buf[8192];

  auto end_child = [&] {
    child_.signal_end();
    // A second reason to end does not postpone the kill: a stop at 1 s with a 2 s grace sets it
    // for 3 s, and a deadline at 2 s leaves it there.
    if (child_.term_grace_ && !kill_due)
      kill_due = clock::now() + *child_.term_grace_;
  };
  auto stop_now = [&] {
    if (!end.stopped && opts.stop.stop_requested()) {
      end.stopped = true;
      end_child();
    }
  };
  stop_now();
  for (;;) {
    // Looked at before the deadline, so a child that has already exited is not reported as timed
    // out.
    if (!exited) {
      exited = exit_seen(child_.pid_, end.wait_error);
      if (exited)
        exited_at = clock::now();
    }
    if (exited && !open[0] && !open[1])
      break;
    auto now = clock::now();
    if (!exited && until && now >= *until && !end.timed_out) {
      end.timed_out = true;
      end_child();
    }
    if (!exited && kill_due && now >= *kill_due) {
      kill_due.reset();
      child_.kill_group();
    }
    // A helper that inherited a pipe's write end can hold it open after the child is gone; the
    // grace bounds the wait for it.
    if (exited && now - *exited_at >= opts.drain_grace)
      break;

    std::vector<pollfd> pfds;
    // Maps a poll entry back to its pipe: with only stderr open, entry 0 stands for pipe 1.
    int which[2];
    int n_pipes = 0;
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        which[n_pipes++] = i;
        pfds.push_back({pipes[i].fd, POLLIN, 0});
      }
    const bool watch_exit = !exited && child_.pidfd_ >= 0;
    if (watch_exit)
      pfds.push_back({child_.pidfd_, POLLIN, 0});
    const bool watch_stop = wake >= 0 && !end.stopped && on_stop;
    if (watch_stop)
      pfds.push_back({wake, POLLIN, 0});

    // -1 waits without limit; each cap can only shorten the wait. Rounding up avoids waking just
    // before a due time and spinning.
    long timeout_ms = -1;
    auto cap = [&](clock::duration d) {
      long ms = std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count());
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    };
    if (exited)
      cap(*exited_at + opts.drain_grace - now);
    else if (!watch_exit)
      cap(std::chrono::milliseconds(50)); // no pidfd: look at the exit now and then
    if (!exited && until && !end.timed_out)
      cap(*until - now);
    if (!exited && kill_due)
      cap(*kill_due - now);
    // Without an eventfd nothing wakes the poll on a stop, so the token is checked every 50 ms.
    if (!watch_stop && opts.stop.stop_possible() && !end.stopped)
      cap(std::chrono::milliseconds(50));

    int n = ::poll(pfds.data(), pfds.size(), static_cast<int>(timeout_ms));
    if (n < 0 && errno != EINTR) {
      end.wait_error = last_error();
      break;
    }
    stop_now();
    // The pipes come first in pfds, so only they are read here. The pidfd merely wakes the loop
    // for exit_seen; the eventfd can stay readable, as it is not polled again once the stop is
    // noted. An interrupted poll has n < 0 and skips the reads.
    for (int k = 0; k < n_pipes && n > 0; ++k) {
      if (pfds[k].revents == 0)
        continue;
      int i = which[k];
      // One read per pipe and pass, so a busy output does not starve the other or the deadline
      // check.
      ssize_t got = ::read(pipes[i].fd, buf, sizeof buf);
      if (got > 0) {
        pipes[i].feed(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i] = false;
        pipes[i].finish();
      }
    }
  }
  // Destroying the callback waits for one running on another thread, so it must go before `wake`
  // is closed; a late write could otherwise hit a reused descriptor.
  on_stop.reset();
  if (wake >= 0)
    ::close(wake);
  // Leftovers of the group (helpers the child started) go with it; the group id is still
  // reserved by the unreaped child. One that did not exit (the wait failed) is ended first.
  if (exited)
    child_.kill_group();
  else
    child_.end();
  if (exited)
    end.status = *exited;
  return end;
}

// Blocks until the child is done and gathers both outputs unchanged in memory. At the deadline the
// child is ended, and what it wrote until then is still returned, with timed_out set.
std::expected<RunOutput, std::error_code>
run_captured(const SpawnOptions& opts, std::optional<std::chrono::milliseconds> deadline) {
  auto started = ChildStream::start(opts);
  if (!started)
    return std::unexpected(started.error());
  RunOutput r;
  PipeReader out{.on_bytes = [&](std::string_view b) { r.out.append(b); }};
  PipeReader err{.on_bytes = [&](std::string_view b) { r.err.append(b); }};
  StreamEnd end = started->pump(out, err, {.deadline = deadline});
  r.timed_out = end.timed_out;
  r.status = started->reap();
  return r;
}

} // namespace pebblix::platform
