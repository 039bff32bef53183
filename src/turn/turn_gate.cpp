#include "turn/turn_gate.hpp"

namespace pebblix::turn {

TurnGate::Pass::~Pass() {
  gate_.leave();
}

AppResult<std::unique_ptr<TurnGate::Pass>>
TurnGate::enter(Kind kind, const std::stop_token& outer,
                std::chrono::milliseconds wait_after_stop) {
  std::unique_lock lock(mutex_);
  if (running_ && stopping_)
    ended_.wait_for(lock, outer, wait_after_stop, [&] { return !running_; });
  if (running_)
    return std::unexpected(AppError::deepseek(kTurnBusyText));
  running_ = true;
  stopping_ = false;
  kind_ = kind;
  current_ = std::stop_source();
  return std::unique_ptr<Pass>(new Pass(*this, current_, outer));
}

std::optional<TurnGate::Kind> TurnGate::stop() {
  std::stop_source source{std::nostopstate};
  Kind kind;
  {
    std::lock_guard lock(mutex_);
    if (!running_)
      return std::nullopt;
    stopping_ = true;
    source = current_;
    kind = kind_;
  }
  // Outside the lock: the turn's own stop callbacks run here.
  source.request_stop();
  return kind;
}

void TurnGate::leave() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stopping_ = false;
    current_ = std::stop_source(std::nostopstate);
  }
  ended_.notify_all();
}

} // namespace pebblix::turn
