#pragma once
// Child processes without a shell: posix_spawn with an argv, pipes for the output, a process
// group of its own (so a whole tree can be stopped at once) and a pidfd that names exactly this
// child, never a reused pid.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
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
  // Blocks until the child ends and reaps it.
  ExitStatus wait();
  // Non-blocking; none while it runs.
  std::optional<ExitStatus> try_wait();
  // Reaps in the background; the Child becomes empty.
  void detach();

private:
  friend std::expected<Child, std::error_code> spawn(const SpawnOptions&);
  Child() = default;
  void close_fds();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool group_ = false;
  bool reaped_ = true;
};

// Fails on a NUL inside an argument or variable, or when the program cannot be started (the
// error of exec reaches us through posix_spawn).
std::expected<Child, std::error_code> spawn(const SpawnOptions& opts);

struct RunOutput {
  ExitStatus status;
  bool timed_out = false; // the deadline passed and the group was killed
  std::string out;
  std::string err;
};

// Runs to the end, collecting both outputs. With a deadline, the whole process group is
// killed when it passes (output read so far is kept).
std::expected<RunOutput, std::error_code>
run_captured(const SpawnOptions& opts,
             std::optional<std::chrono::milliseconds> deadline = std::nullopt);

} // namespace pebblix::platform
