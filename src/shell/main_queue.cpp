/*
 * Posters put entries in queue_ under mutex_, and the one that finds scheduled_ false starts drain
 * through g_main_context_invoke. drain takes entries from the front and runs them with the mutex
 * free; scheduled_ stays true until it finds the queue empty, also while a timer waits out the
 * gap. tail_ keeps the last foldable event as a JSON value, so write_tail must bring its queued
 * text up to date before another entry follows it or its batch leaves.
 */
#include "shell/main_queue.hpp"

#include <glib.h>

#include <utility>

namespace pebblix::shell {
namespace {

// Invalid UTF-8 in a string becomes the replacement character; the default error handler would
// throw here, in the middle of a post or of drain.
std::string json_text(const Json& payload) {
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool same_fold(const platform::EventFold& a, const platform::EventFold& b) {
  return a.kind == b.kind && a.key == b.key && a.member == b.member;
}

} // namespace

// Destroying the source detaches it from the context, so its callback cannot run on a queue that
// is gone; the unref gives back the reference held through timer_.
MainQueue::~MainQueue() {
  std::lock_guard lock(mutex_);
  if (timer_ != nullptr) {
    g_source_destroy(static_cast<GSource*>(timer_));
    g_source_unref(static_cast<GSource*>(timer_));
    timer_ = nullptr;
  }
}

bool MainQueue::owner() const {
  auto* ctx = static_cast<GMainContext*>(context_);
  return g_main_context_is_owner(ctx != nullptr ? ctx : g_main_context_default()) != FALSE;
}

bool MainQueue::wait_for_room(std::unique_lock<std::mutex>& lock) {
  // The context's own thread never waits: it is the one that makes room.
  ++waiting_;
  // The check comes before the event's size is added, so one large event may pass the limit: with
  // 15 MiB queued, a 3 MiB event still goes in.
  room_.wait(lock, [&] { return released_ || bytes_ < kMaxQueuedBytes || owner(); });
  --waiting_;
  return !released_;
}

// While tail_ is set, its event is the last one of the batch at the back of the queue, which is
// what makes the std::get and payloads.back() valid. The estimate is swapped for the real size in
// both totals: an event counted as 100 bytes and written as 40 takes a batch from 500 to 440.
void MainQueue::write_tail() {
  if (!tail_ || tail_->written)
    return;
  auto& batch = std::get<EventBatch>(queue_.back());
  std::string text = json_text(tail_->payload);
  const size_t exact = tail_->name.size() + text.size();
  batch.bytes = batch.bytes - tail_->counted + exact;
  bytes_ = bytes_ - tail_->counted + exact;
  tail_->counted = exact;
  batch.payloads.back() = std::move(text);
  tail_->written = true;
}

void MainQueue::append(std::string name, std::string payload) {
  const size_t size = name.size() + payload.size();
  // Only the last entry may grow: a batch that drain has taken is no longer in the queue, and
  // one with anything after it would let this event overtake that.
  auto* last = queue_.empty() ? nullptr : std::get_if<EventBatch>(&queue_.back());
  // A new batch takes its first event whatever its size: a 6 MiB event gets a batch of its own,
  // and the next event starts another.
  if (last == nullptr || last->names.size() >= kMaxBatchEvents ||
      last->bytes + size > kMaxBatchBytes)
    last = &std::get<EventBatch>(queue_.emplace_back(EventBatch{}));
  last->names.push_back(std::move(name));
  last->payloads.push_back(std::move(payload));
  last->bytes += size;
  bytes_ += size;
}

void MainQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    write_tail();
    tail_.reset();
    queue_.emplace_back(std::move(task));
    // True only for the poster that finds no drain pending. The call waits until the lock is gone,
    // because g_main_context_invoke may run drain right here, and drain locks mutex_ itself.
    schedule = !std::exchange(scheduled_, true);
  }
  if (schedule)
    g_main_context_invoke(static_cast<GMainContext*>(context_), &MainQueue::drain, this);
}

void MainQueue::post_event(std::string name, std::string payload) {
  bool schedule = false;
  {
    std::unique_lock lock(mutex_);
    if (!wait_for_room(lock))
      return;
    write_tail();
    tail_.reset();
    append(std::move(name), std::move(payload));
    schedule = !std::exchange(scheduled_, true);
  }
  if (schedule)
    g_main_context_invoke(static_cast<GMainContext*>(context_), &MainQueue::drain, this);
}

void MainQueue::post_event(std::string name, Json payload, const platform::EventFold& fold) {
  using Kind = platform::EventFold::Kind;
  bool schedule = false;
  {
    std::unique_lock lock(mutex_);
    if (!wait_for_room(lock))
      return;
    // A queued batch is one the page has not taken: the tail can still take this event.
    if (tail_ && fold.kind != Kind::None && tail_->name == name && same_fold(tail_->fold, fold)) {
      if (fold.kind == Kind::Replace) {
        // Written only when it goes out (most are replaced before); counted as the one it
        // replaces until then.
        tail_->payload = std::move(payload);
        tail_->written = false;
        return;
      }
      // Only the text of the folded member is joined; the other members keep the values of the
      // earlier event. When the member is missing or no string on either side, or the batch would
      // grow too large, the event is queued separately below.
      auto& batch = std::get<EventBatch>(queue_.back());
      auto add = payload.find(fold.member);
      auto have = tail_->payload.find(fold.member);
      if (add != payload.end() && add->is_string() && have != tail_->payload.end() &&
          have->is_string()) {
        const std::string& more = add->get_ref<const std::string&>();
        if (batch.bytes + more.size() <= kMaxBatchBytes) {
          have->get_ref<std::string&>() += more;
          // Counts the raw length, without JSON escapes: a joined line feed counts as one byte
          // here and as two once write_tail has written it.
          batch.bytes += more.size();
          bytes_ += more.size();
          tail_->counted += more.size();
          tail_->written = false;
          return;
        }
      }
    }
    write_tail();
    tail_.reset();
    // The text is made before payload moves into tail_, and tail_ copies the name before append
    // takes it.
    std::string text = json_text(payload);
    const size_t counted = name.size() + text.size();
    if (fold.kind != Kind::None)
      tail_ = Tail{name, fold, std::move(payload), counted, true};
    append(std::move(name), std::move(text));
    schedule = !std::exchange(scheduled_, true);
  }
  if (schedule)
    g_main_context_invoke(static_cast<GMainContext*>(context_), &MainQueue::drain, this);
}

void MainQueue::release() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a poster between its check and its sleep cannot miss the
    // wake-up.
    released_ = true;
  }
  room_.notify_all();
}

size_t MainQueue::queued_bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t MainQueue::waiting_posters() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

int MainQueue::drain(void* p) {
  auto* self = static_cast<MainQueue*>(p);
  for (;;) {
    Entry entry;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      // Only a batch at the front waits for the gap, but tasks behind it wait too, to keep the
      // order. With a gap of 33 ms and the last batch 10.4 ms ago, the 22.6 ms left round up to
      // 23, so the timer does not fire early.
      const auto now = std::chrono::steady_clock::now();
      if (std::holds_alternative<EventBatch>(self->queue_.front()) && self->last_batch_ &&
          now < *self->last_batch_ + self->gap_) {
        // The rest waits out the gap (still scheduled): meanwhile events join the last batch.
        auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(*self->last_batch_ + self->gap_ - now);
        GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
        g_source_set_callback(
            timer,
            +[](gpointer q) -> gboolean {
              auto* queue = static_cast<MainQueue*>(q);
              {
                std::lock_guard l(queue->mutex_);
                // Cleared before drain runs again, since that call may store a new timer in
                // timer_.
                g_source_unref(static_cast<GSource*>(queue->timer_));
                queue->timer_ = nullptr;
              }
              return drain(q);
            },
            self, nullptr);
        g_source_attach(timer, static_cast<GMainContext*>(self->context_));
        self->timer_ = timer;
        return G_SOURCE_REMOVE;
      }
      // With one entry left, the tail can only be in the batch about to leave. With more, it
      // belongs to a later one and may go on folding.
      if (self->queue_.size() == 1) {
        self->write_tail();
        self->tail_.reset();
      }
      entry = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (auto* batch = std::get_if<EventBatch>(&entry)) {
        self->bytes_ -= batch->bytes;
        self->last_batch_ = now;
        self->room_.notify_all();
      }
    }
    if (auto* task = std::get_if<std::function<void()>>(&entry))
      (*task)();
    else if (self->on_batch_)
      self->on_batch_(std::move(std::get<EventBatch>(entry)));
  }
}

} // namespace pebblix::shell
