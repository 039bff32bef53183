#pragma once
// Hands work to the thread that runs a GLib main context, in the order it was posted, from any
// thread. One queue for events and answers, so a stream's pieces never overtake each other or
// the answer that ends it.
#include <deque>
#include <functional>
#include <mutex>

namespace pebblix::shell {

class MainQueue {
public:
  // `context` is a GMainContext* (none: the default context).
  explicit MainQueue(void* context = nullptr) : context_(context) {}
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs `task` on the context's thread after everything posted before it. Called on that thread
  // with nothing queued, it runs at once.
  void post(std::function<void()> task);

private:
  static int drain(void* self);
  void* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

} // namespace pebblix::shell
