/*
 * Keeps a mutex-guarded queue that one thread empties in order; tasks run outside the lock, so a
 * task may itself post.
 */
#include "shell/background_worker.hpp"

namespace pebblix::shell {

BackgroundWorker::BackgroundWorker() : thread_([this](std::stop_token st) { loop(st); }) {}

BackgroundWorker::~BackgroundWorker() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void BackgroundWorker::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void BackgroundWorker::loop(std::stop_token stop) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      // Also wakes on a stop request; the empty queue, not the stop, ends the loop, so remaining
      // tasks still run.
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty())
        return; // stopped with nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task(stop);
    } catch (...) {
      // a task answers for itself; the worker keeps going
    }
  }
}

} // namespace pebblix::shell
