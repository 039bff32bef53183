#pragma once
// One turn of the assistant at a time, agent or direct: two agents in the same works root write
// over each other, and a stop reaches only the one the agent slot names.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/app_error.hpp"

namespace pebblix::turn {

// The error of a turn ended by a stop.
inline constexpr const char* kCancelledText = "CANCELLED: 用户取消";
// The error of a turn asked for while another runs (the page has a card for it).
inline constexpr const char* kTurnBusyText = "TURN_BUSY: 小木还在做上一个, 这一个没有开始";
// How long a turn asked for right after a stop waits, at most, for the stopped one to end: the
// child's next wish should not be thrown away because the last turn is still winding down.
inline constexpr std::chrono::milliseconds kStoppedTurnWait{3000};

class TurnGate {
public:
  enum class Kind { Agent, Direct };

  // Held by the running turn for as long as it runs; its end lets the next turn in.
  class Pass {
  public:
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();
    // Requested by TurnGate::stop and by the stop of the task that entered.
    std::stop_token stop() const { return source_.get_token(); }

  private:
    friend class TurnGate;
    struct Forward {
      mutable std::stop_source to;
      void operator()() const { to.request_stop(); }
    };
    Pass(TurnGate& gate, std::stop_source source, const std::stop_token& outer)
        : gate_(gate), source_(source), forward_(outer, Forward{std::move(source)}) {}
    TurnGate& gate_;
    std::stop_source source_;
    std::stop_callback<Forward> forward_;
  };

  // A pass for a new turn. While another turn runs the answer is a Deepseek error with
  // kTurnBusyText, at once; only when that turn was stopped is its end waited for first (at most
  // `wait_after_stop`, or until `outer` is requested).
  AppResult<std::unique_ptr<Pass>>
  enter(Kind kind, const std::stop_token& outer,
        std::chrono::milliseconds wait_after_stop = kStoppedTurnWait);

  // Stops the turn in flight through its pass's stop token, without waiting for its end. The
  // kind of the turn that was stopped; none when no turn runs.
  std::optional<Kind> stop();

private:
  void leave();
  std::mutex mutex_;
  std::condition_variable_any ended_;
  bool running_ = false;
  bool stopping_ = false;
  Kind kind_ = Kind::Agent;
  std::stop_source current_{std::nostopstate};
};

} // namespace pebblix::turn
