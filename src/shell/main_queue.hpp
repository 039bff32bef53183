#pragma once
// Hands work to the thread that runs a GLib main context, in the order it was posted, from any
// thread. One queue for events and answers, so a stream's pieces never overtake each other or
// the answer that ends it.
//
// What reaches the page is bounded however fast events come: batches go out at most one per
// batch gap, events that fold (platform::EventFold) fold into the one before them while that
// one waits, and the events queued hold at most kMaxQueuedBytes; past that a poster (other than
// the context's own thread) waits for the page to take some.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/events.hpp"
#include "platform/json.hpp"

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
  // The events waiting for the page hold at most this many bytes (one batch more may be on its
  // way in): a producer faster than the page is held back, not buffered.
  static constexpr size_t kMaxQueuedBytes = size_t{16} << 20;
  // Batches go out at most about 30 a second: the page has its own work to do between them.
  static constexpr std::chrono::milliseconds kBatchGap{33};

  // `context` is a GMainContext* (none: the default context). `on_batch` takes the events;
  // one batch follows another after `batch_gap` at the soonest.
  explicit MainQueue(void* context = nullptr, BatchHandler on_batch = {},
                     std::chrono::milliseconds batch_gap = kBatchGap)
      : context_(context), on_batch_(std::move(on_batch)), gap_(batch_gap) {}
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  // Runs `task` on the context's thread after everything posted before it. Called on that thread
  // with nothing queued, it runs at once.
  void post(std::function<void()> task);

  // Like post, for one event: it joins the batch still waiting at the end of the queue, so that
  // a burst reaches the handler in few calls. Anything else posted in between starts a new one.
  void post_event(std::string name, std::string payload);
  // The same for an event that folds into the event before it when that one is still queued,
  // has the same name and the same fold (a joined member stays within a batch's bytes).
  void post_event(std::string name, Json payload, const platform::EventFold& fold);

  // The context's loop has ended for good: nobody waits for room any more, and later events are
  // dropped (nothing would deliver them).
  void release();

  // The bytes of the events queued, and the posters waiting for room (for tests).
  size_t queued_bytes();
  size_t waiting_posters();

private:
  using Entry = std::variant<std::function<void()>, EventBatch>;
  // The last event queued, while a folding one may still fold into it.
  struct Tail {
    std::string name;
    platform::EventFold fold;
    Json payload;        // kept as a value until it is written
    size_t counted = 0;  // the bytes counted for it so far
    bool written = true; // payloads.back() is its text
  };
  static int drain(void* self);
  bool owner() const;
  // Waits while the queue is full; false once released.
  bool wait_for_room(std::unique_lock<std::mutex>& lock);
  void append(std::string name, std::string payload);
  void write_tail();
  void schedule_locked();
  void* context_;
  BatchHandler on_batch_;
  const std::chrono::milliseconds gap_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Entry> queue_;
  std::optional<Tail> tail_;
  size_t bytes_ = 0; // of the events in queue_
  size_t waiting_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_batch_;
  bool scheduled_ = false;
  bool released_ = false;
  void* timer_ = nullptr; // the GSource that waits out the gap
};

} // namespace pebblix::shell
