#include "turn/turn_gate.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace pebblix::turn {

TurnGate::Pass::~Pass() {
  gate_.leave();
}

void TurnGate::remember(std::deque<std::string>& ids, std::string id) {
  if (ids.size() >= kRememberedTurnIds)
    ids.pop_front();
  ids.push_back(std::move(id));
}

bool TurnGate::forget(std::deque<std::string>& ids, std::string_view id) {
  auto it = std::ranges::find(ids, id);
  if (it == ids.end())
    return false;
  ids.erase(it);
  return true;
}

AppResult<std::unique_ptr<TurnGate::Pass>>
TurnGate::enter(const std::optional<std::string>& asked, const std::stop_token& outer,
                std::optional<std::chrono::milliseconds> wait_after_stop) {
  // An empty id names no turn: a stop for it is never held, so no such turn may be named by it.
  const std::optional<std::string> turn = asked && !asked->empty() ? asked : std::nullopt;
  std::unique_lock lock(mutex_);
  Waiter self{turn, std::stop_source()};
  if (turn) {
    if (forget(held_, *turn))
      self.source.request_stop();
    remember(came_, *turn);
  }
  std::optional<std::chrono::steady_clock::time_point> waited;
  if (running_ && stopping_) {
    waited = std::chrono::steady_clock::now();
    waiting_.push_back(&self);
    const auto deadline = *waited + wait_after_stop.value_or(wait_after_stop_);
    // Stopping_ goes on while a stopped waiter that got in first winds down.
    ended_.wait_until(lock, outer, deadline, [&] { return !running_ || !stopping_; });
    waiting_.remove(&self);
  }
  AppResult<std::unique_ptr<Pass>> out = std::unexpected(AppError::deepseek(
      self.source.stop_requested() || outer.stop_requested() ? kCancelledText : kTurnBusyText));
  if (!running_) {
    running_ = true;
    stopping_ = self.source.stop_requested();
    current_id_ = turn;
    current_ = self.source;
    out = std::unique_ptr<Pass>(new Pass(*this, std::move(self.source), outer));
  }
  lock.unlock();
  // Outside the lock: the log may be slow to take a line.
  if (waited)
    platform::logf("→ 上一轮刚停下, 这一轮等了它 {}ms: {}",
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - *waited)
                       .count(),
                   out ? (out.value()->stop().stop_requested() ? "进来了, 已被停下" : "进来了")
                       : out.error().text());
  return out;
}

void TurnGate::set_wait_after_stop(std::chrono::milliseconds bound) {
  std::lock_guard lock(mutex_);
  wait_after_stop_ = bound;
}

bool TurnGate::runs(const std::optional<std::string>& turn) const {
  std::lock_guard lock(mutex_);
  return running_ && (!turn || current_id_ == turn);
}

size_t TurnGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool TurnGate::stop(const std::optional<std::string>& turn, const std::function<void()>& first) {
  if (turn && turn->empty())
    return false;
  std::vector<std::stop_source> reached;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    if (running_ && (!turn || current_id_ == turn)) {
      stopping_ = true;
      reached.push_back(current_);
      // Under the lock: the running turn cannot leave, nor another come in, until it is done.
      if (first)
        first();
    }
    for (Waiter* w : waiting_)
      if (!turn || w->id == turn)
        reached.push_back(w->source);
    if (turn && reached.empty() && std::ranges::find(came_, *turn) == came_.end()) {
      remember(held_, *turn);
      held = true;
    }
  }
  // Outside the lock: the turn's own stop callbacks run here.
  for (std::stop_source& s : reached)
    s.request_stop();
  return held || !reached.empty();
}

void TurnGate::leave() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stopping_ = false;
    current_id_.reset();
    current_ = std::stop_source(std::nostopstate);
  }
  ended_.notify_all();
}

} // namespace pebblix::turn
