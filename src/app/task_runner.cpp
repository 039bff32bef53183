/*
 * Runs named work on threads that record their own end, so that starts, stops and the final
 * shutdown can act on it. launch lists a record and starts its thread under one mutex; when the
 * work is over, the thread marks the record done and signals the condition variable that
 * stop_named and shutdown wait on. Ended threads are joined later, at the next launch or at
 * shutdown. The mutex, the condition variable and the busy groups sit in an object the threads
 * co-own, so a thread that outlives the runner can still finish.
 */
#include "app/task_runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/log.hpp"

namespace pebblix::app {

// The thread holds only a weak_ptr to its record and locks it only under the mutex, so it never
// becomes the last owner and never joins itself.
struct TaskRunner::Task {
  std::string name;
  std::string group;
  bool done = false; // under the runner's mutex
  std::jthread thread;
};

void TaskRunner::exit_now(std::vector<std::jthread> stragglers) {
  platform::logf("⚠️ {} 个任务在 2 秒内没有停下, 直接退出", stragglers.size());
  // Runs no destructors, so the stragglers are never joined and what they use stays in place.
  std::_Exit(0);
}

TaskRunner::TaskRunner(std::chrono::milliseconds shutdown_bound, Overrun overrun)
    : bound_(shutdown_bound), overrun_(std::move(overrun)) {}

TaskRunner::~TaskRunner() {
  shutdown();
}

bool TaskRunner::start(std::string name, std::function<void(std::stop_token)> work) {
  return launch(std::move(name), {}, std::move(work), {});
}

bool TaskRunner::start_exclusive(std::string group, std::string name,
                                 std::function<void(std::stop_token)> work,
                                 std::function<void()> then) {
  return launch(std::move(name), std::move(group), std::move(work), std::move(then));
}

bool TaskRunner::launch(std::string name, std::string group,
                        std::function<void(std::stop_token)> work, std::function<void()> then) {
  std::lock_guard lock(shared_->mutex);
  if (closing_)
    return false;
  reap_locked();
  // Inserting reserves the group; a failed insert means it is busy. An empty group reserves
  // nothing.
  if (!group.empty() && !shared_->busy_groups.insert(group).second)
    return false;
  auto t = std::make_shared<Task>();
  t->name = std::move(name);
  t->group = std::move(group);
  tasks_.push_back(t);
  // Started under the lock, so the task cannot mark itself done before it is listed.
  t->thread = std::jthread([shared = shared_, name = t->name, keep = std::weak_ptr<Task>(t),
                            work = std::move(work), then = std::move(then)](std::stop_token stop) {
    // An exception leaving a thread's function would end the whole process.
    auto guarded = [&name](const auto& f) {
      try {
        f();
      } catch (const std::exception& e) {
        platform::logf("⚠️ task {} failed inside: {}", name, e.what());
      } catch (...) {
        platform::logf("⚠️ task {} failed inside", name);
      }
    };
    guarded([&] { work(stop); });
    if (then) {
      {
        std::lock_guard free_lock(shared->mutex);
        if (auto alive = keep.lock(); alive && !alive->group.empty()) {
          shared->busy_groups.erase(alive->group);
          // Keeps the final block from freeing the group twice. If `then` has started B in the
          // same group, erasing the name again would drop B's mark and let a third task run beside
          // B.
          alive->group.clear();
        }
      }
      guarded(then);
    }
    std::lock_guard done_lock(shared->mutex);
    if (auto alive = keep.lock()) {
      alive->done = true;
      if (!alive->group.empty())
        shared->busy_groups.erase(alive->group);
    }
    shared->ended.notify_all();
  });
  return true;
}

// Joins the tasks that have ended (their threads are about to return).
void TaskRunner::reap_locked() {
  // The mutex must be held. Joining under it cannot deadlock: a thread sets `done` in its last
  // locked section and needs the mutex no more.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TaskRunner::running() {
  std::lock_guard lock(shared_->mutex);
  size_t n = 0;
  for (const auto& t : tasks_)
    n += t->done ? 0 : 1;
  return n;
}

bool TaskRunner::stop_named(std::span<const std::string_view> names,
                            std::chrono::milliseconds bound) {
  std::unique_lock lock(shared_->mutex);
  std::vector<std::shared_ptr<Task>> chosen;
  for (auto& t : tasks_)
    if (!t->done && std::find(names.begin(), names.end(), t->name) != names.end()) {
      // Stop callbacks run here, on this thread with the mutex held, so they must not call the
      // runner.
      t->thread.request_stop();
      // Keeps the record readable if a launch reaps it during the wait, which releases the mutex.
      chosen.push_back(t);
    }
  return shared_->ended.wait_for(lock, bound, [&] {
    return std::all_of(chosen.begin(), chosen.end(), [](const auto& t) { return t->done; });
  });
}

bool TaskRunner::shutdown() {
  std::unique_lock lock(shared_->mutex);
  // A repeated call, such as the destructor's, returns true at once, even if the first overran.
  if (shut_)
    return true;
  closing_ = true;
  for (auto& t : tasks_)
    t->thread.request_stop();
  auto all_done = [&] {
    for (const auto& t : tasks_)
      if (!t->done)
        return false;
    return true;
  };
  bool ok = shared_->ended.wait_for(lock, bound_, all_done);
  if (ok) {
    reap_locked();
    shut_ = true;
    return true;
  }
  // The stragglers' records go; each thread finds its record gone when it ends.
  std::vector<std::jthread> stragglers;
  // Moved out first, since clearing a record that still has its thread would join it under the
  // mutex the thread needs to end.
  for (auto& t : tasks_)
    if (!t->done)
      stragglers.push_back(std::move(t->thread));
  reap_locked();
  tasks_.clear();
  lock.unlock();
  if (overrun_)
    overrun_(std::move(stragglers));
  stragglers.clear(); // without a handler they are waited for, outside the lock they need
  lock.lock();
  shut_ = true;
  return false;
}

} // namespace pebblix::app
