#include "shell/main_queue.hpp"

#include <glib.h>

namespace pebblix::shell {

void MainQueue::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (!scheduled_)
      scheduled_ = schedule = true;
  }
  if (schedule)
    g_main_context_invoke(static_cast<GMainContext*>(context_), &MainQueue::drain, this);
}

int MainQueue::drain(void* p) {
  auto* self = static_cast<MainQueue*>(p);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    task();
  }
}

} // namespace pebblix::shell
