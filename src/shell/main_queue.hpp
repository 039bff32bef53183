#pragma once
// Hands work to the thread that runs a GLib main context, in the order it was posted, from any
// thread. One queue for events and answers, so a stream's pieces never overtake each other or
// the answer that ends it.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace pebblix::shell {

// Events posted one after another, in order: names and payloads side by side.
struct EventBatch {
  std::vector<std::string> names;
  std::vector<std::string> payloads;
  size_t bytes = 0;
};

class MainQueue {
public:
  using BatchHandler = std::function<void(EventBatch)>;

  // A batch holds at most this many events or (beyond its first) bytes of names and payloads,
  // so that one hand-over to the page stays of a modest size.
  static constexpr size_t kMaxBatchEvents = 512;
  static constexpr size_t kMaxBatchBytes = size_t{4} << 20;

  // `context` is a GMainContext* (none: the default context). `on_batch` takes the events.
  explicit MainQueue(void* context = nullptr, BatchHandler on_batch = {})
      : context_(context), on_batch_(std::move(on_batch)) {}
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs `task` on the context's thread after everything posted before it. Called on that thread
  // with nothing queued, it runs at once.
  void post(std::function<void()> task);

  // Like post, for one event: it joins the batch still waiting at the end of the queue, so that
  // a burst reaches the handler in few calls. Anything else posted in between starts a new one.
  void post_event(std::string name, std::string payload);

private:
  using Entry = std::variant<std::function<void()>, EventBatch>;
  static int drain(void* self);
  void* context_;
  BatchHandler on_batch_;
  std::mutex mutex_;
  std::deque<Entry> queue_;
  bool scheduled_ = false;
};

} // namespace pebblix::shell
