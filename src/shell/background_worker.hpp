#pragma once
// Work the GTK thread must not wait for (the asset scheme's file access), run in posting order on
// a thread of its own. It owns that thread: destruction asks running work to stop and joins.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pebblix::shell {

class BackgroundWorker {
public:
  using Task = std::function<void(std::stop_token)>;
  BackgroundWorker();
  ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Any thread. Tasks still queued at destruction run with their stop already requested.
  void post(Task task);

private:
  void loop(std::stop_token stop);
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Task> queue_;
  std::jthread thread_; // last: starts once the rest exists
};

} // namespace pebblix::shell
