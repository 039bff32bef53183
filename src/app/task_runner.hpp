#pragma once
// Owns every long-running piece of work of the program: each task is a std::jthread with a stop
// token. Nothing is detached: a task that outlives the bounded shutdown is handed to the
// overrun handler.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pebblix::app {

class TaskRunner {
public:
  // What happens when tasks are still running after the shutdown bound: by default the line
  // "⚠️ …" and the process ends at once (its state is still in use, so nothing may be
  // destroyed). A handler that returns owns the stragglers' threads from then on.
  using Overrun = std::function<void(std::vector<std::jthread> stragglers)>;
  static void exit_now(std::vector<std::jthread> stragglers);

  explicit TaskRunner(std::chrono::milliseconds shutdown_bound = std::chrono::seconds(2),
                      Overrun overrun = exit_now);
  // Stops every task and joins them within the bound; see Overrun.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs `work` on a thread of its own; false once shutdown has begun (nothing runs then).
  bool start(std::string name, std::function<void(std::stop_token)> work);
  // As start, but refused (false) while another task of the same group runs: the group runs
  // one at a time. `then` runs on the task's thread once `work` has returned and the group is
  // free again, so that whoever it tells of the end can start the next one at once.
  bool start_exclusive(std::string group, std::string name,
                       std::function<void(std::stop_token)> work, std::function<void()> then = {});

  size_t running();
  // Asks the running tasks of these names to stop and waits until each has ended or the bound
  // has passed; true when all ended.
  bool stop_named(std::span<const std::string_view> names, std::chrono::milliseconds bound);
  // Asks every task to stop and waits until each has ended or the bound has passed; true when
  // all ended. Later starts are refused.
  bool shutdown();

private:
  struct Task;
  // Shared with the threads, so that a task let go at shutdown never touches freed memory.
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::set<std::string, std::less<>> busy_groups;
  };
  bool launch(std::string name, std::string group, std::function<void(std::stop_token)> work,
              std::function<void()> then);
  void reap_locked();

  const std::chrono::milliseconds bound_;
  Overrun overrun_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::list<std::shared_ptr<Task>> tasks_; // under shared_->mutex
  bool closing_ = false;
  bool shut_ = false;
};

} // namespace pebblix::app
