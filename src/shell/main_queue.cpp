#include "shell/main_queue.hpp"

#include <glib.h>

#include <utility>

namespace pebblix::shell {

void MainQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(task));
    schedule = !std::exchange(scheduled_, true);
  }
  if (schedule)
    g_main_context_invoke(static_cast<GMainContext*>(context_), &MainQueue::drain, this);
}

void MainQueue::post_event(std::string name, std::string payload) {
  const size_t size = name.size() + payload.size();
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    // Only the last entry may grow: a batch that drain has taken is no longer in the queue, and
    // one with anything after it would let this event overtake that.
    auto* last = queue_.empty() ? nullptr : std::get_if<EventBatch>(&queue_.back());
    if (last == nullptr || last->names.size() >= kMaxBatchEvents ||
        last->bytes + size > kMaxBatchBytes)
      last = &std::get<EventBatch>(queue_.emplace_back(EventBatch{}));
    last->names.push_back(std::move(name));
    last->payloads.push_back(std::move(payload));
    last->bytes += size;
    schedule = !std::exchange(scheduled_, true);
  }
  if (schedule)
    g_main_context_invoke(static_cast<GMainContext*>(context_), &MainQueue::drain, this);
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
      entry = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    if (auto* task = std::get_if<std::function<void()>>(&entry))
      (*task)();
    else if (self->on_batch_)
      self->on_batch_(std::move(std::get<EventBatch>(entry)));
  }
}

} // namespace pebblix::shell
