#pragma once
// Child processes without a shell: posix_spawn with an argv, pipes for the output, a process
// group of its own (so a whole tree can be stopped at once) and a pidfd that names exactly this
// child, never a reused pid.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pebblix::platform {

struct SpawnOptions {
  // A path with a "/" is run as it is; a bare name is looked up on PATH.
  std::filesystem::path program;
  // argv[1..]; every element reaches the child as one argument.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment ("NAME=value"); none inherits ours.
  std::optional<std::vector<std::string>> env;
  bool capture_stdout = true; // else /dev/null
  bool capture_stderr = true; // else /dev/null
  bool own_process_group = true;
  // Given to the child as its descriptor 3 (the only one past the standard three); -1 for
  // none. Ours stays open.
  int pass_fd = -1;
  // How the child is ended by a stop, a deadline or a release before it was reaped. Without a
  // grace its group is killed. With one, the child is one that ends its own descendants on
  // SIGTERM (the agent's guard): it alone is sent SIGTERM, and its group is killed only when
  // it has not ended within the grace.
  std::optional<std::chrono::milliseconds> sigterm_grace;
};

struct ExitStatus {
  std::optional<int> code;   // normal exit
  std::optional<int> signal; // killed by a signal
};

// A started child. Moving transfers ownership; the destructor closes the descriptors but
// neither kills nor reaps (call wait or kill_group first, or detach).
class Child {
public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // -1 when the kernel gave no pidfd.
  int pidfd() const { return pidfd_; }
  // Read ends of the pipes, -1 when not captured. Ownership stays with the Child.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // SIGKILL to the child's process group (or to the child alone without one). Safe to call
  // after the child has ended and before it is reaped: the group id is still ours then.
  void kill_group();
  // Ends it as SpawnOptions::sigterm_grace says and waits for its exit (not reaping it):
  // SIGTERM, at most the grace, then the group's SIGKILL; or the SIGKILL at once.
  void end();
  // Blocks until the child ends and reaps it.
  ExitStatus wait();
  // Non-blocking; none while it runs.
  std::optional<ExitStatus> try_wait();
  // Leaves the reap to GLib's child watch (the main loop); the Child becomes empty.
  void detach();

private:
  friend std::expected<Child, std::error_code> spawn(const SpawnOptions&);
  friend class ChildStream;
  Child() = default;
  void close_fds();
  // The first step of end(): SIGTERM with a grace, else the group's SIGKILL.
  void signal_end();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool group_ = false;
  bool reaped_ = true;
  std::optional<std::chrono::milliseconds> term_grace_;
};

// Fails on a NUL inside an argument or variable, or when the program cannot be started (the
// error of exec reaches us through posix_spawn).
[[nodiscard]] std::expected<Child, std::error_code> spawn(const SpawnOptions& opts);

// How the bytes of one pipe are taken.
struct PipeReader {
  // Each line without its "\n" and a "\r" before it; a last line without "\n" counts too.
  // Returning false takes no more lines: the pipe is still read to its end (so the child
  // never blocks on a full pipe), the rest dropped.
  std::function<bool(std::string_view)> on_line;
  // A line longer than this (its "\n" not counted) is dropped whole, never handed to on_line:
  // only a broken or hostile writer sends one, and holding it would grow without end.
  size_t max_line = size_t{8} << 20;
  // Raw bytes as they come, when on_line is empty. With neither, the bytes are dropped.
  std::function<void(std::string_view)> on_bytes;
};

struct PumpOptions {
  // A stop ends the child (SpawnOptions::sigterm_grace says how); reading goes on until the
  // pipes end or the drain grace passes.
  std::stop_token stop;
  // When it passes, the child is ended as on a stop.
  std::optional<std::chrono::milliseconds> deadline;
  // How long output is still read after the exit; a straggler holding a pipe (a grandchild,
  // one that left the group too) is not waited for longer.
  std::chrono::milliseconds drain_grace = std::chrono::seconds(2);
};

struct StreamEnd {
  ExitStatus status;
  bool timed_out = false; // the deadline passed and the child was ended
  bool stopped = false;   // the stop token fired and the child was ended
  // Set when the exit could not be observed (status then empty).
  std::error_code wait_error;
};

// A child whose output is read as it comes. Its exit is observed without reaping it, so that
// its pid and process group id stay reserved until reap(): whoever holds the pid elsewhere can
// let go of it first. Released before reap(), the child is ended (Child::end) and reaped.
class ChildStream {
public:
  static std::expected<ChildStream, std::error_code> start(const SpawnOptions& opts);

  ChildStream(ChildStream&&) noexcept = default;
  ChildStream& operator=(ChildStream&&) noexcept;
  ~ChildStream();

  pid_t pid() const { return child_.pid(); }
  int pidfd() const { return child_.pidfd(); }

  // Reads both pipes until the child has exited and both are at their end, or until the drain
  // grace after the exit; then kills what is left of the group. Does not reap.
  StreamEnd pump(const PipeReader& out, const PipeReader& err, const PumpOptions& opts = {});
  // Collects the exit status; the pid may be reused afterwards.
  ExitStatus reap();
  void kill_group() { child_.kill_group(); }

private:
  explicit ChildStream(Child c) : child_(std::move(c)) {}
  Child child_;
};

struct RunOutput {
  ExitStatus status;
  bool timed_out = false; // the deadline passed and the group was killed
  std::string out;
  std::string err;
};

// Runs to the end, collecting both outputs. With a deadline, the whole process group is
// killed when it passes (output read so far is kept).
[[nodiscard]] std::expected<RunOutput, std::error_code>
run_captured(const SpawnOptions& opts,
             std::optional<std::chrono::milliseconds> deadline = std::nullopt);

} // namespace pebblix::platform
