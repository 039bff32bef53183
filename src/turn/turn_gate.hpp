#pragma once
// One turn of the assistant at a time, agent or direct: two agents in the same works root write
// over each other, and a stop reaches only the one the agent slot names.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app_error.hpp"

namespace pebblix::turn {

// The error of a turn ended by a stop.
inline constexpr const char* kCancelledText = "CANCELLED: 用户取消";
// The error of a turn asked for while another runs (the page has a card for it).
inline constexpr const char* kTurnBusyText = "TURN_BUSY: 小木还在做上一个, 这一个没有开始";
// How long a turn asked for right after a stop waits, at most, for the stopped one to end: the
// child's next wish should not be thrown away because the last turn is still winding down.
inline constexpr std::chrono::milliseconds kStoppedTurnWait{3000};
// How many turn ids the gate remembers, of turns that came and of stops that came first. The
// page's stop follows its ask within moments; older ids only matter to a page that lost track.
inline constexpr size_t kRememberedTurnIds = 16;

// The page names each turn it asks for, and its stop names the same turn: the ask and the stop
// travel as two commands on threads of their own, so the stop may come before the ask reached
// the gate, while it waits there, while it runs, or as it finishes. A turn without an id is
// reached by a stop without one (other callers, and the window closing). An empty id is no id:
// a turn asked with it has none, and a stop for it reaches nothing.
class TurnGate {
public:
  // Held by the running turn for as long as it runs; its end lets the next turn in.
  class Pass {
  public:
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();
    // Requested by TurnGate::stop and by the stop of the task that entered; already requested
    // when the turn's stop came before the turn got in.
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
  // `wait_after_stop`, or until `outer` is requested). A stop that reaches this turn before it
  // gets in leaves the wait as it is: the pass it then gets is stopped, and the turn ends as any
  // stopped turn ends; one whose wait runs out is answered as cancelled.
  AppResult<std::unique_ptr<Pass>>
  enter(const std::optional<std::string>& turn, const std::stop_token& outer,
        std::optional<std::chrono::milliseconds> wait_after_stop = std::nullopt);
  AppResult<std::unique_ptr<Pass>>
  enter(const std::stop_token& outer,
        std::optional<std::chrono::milliseconds> wait_after_stop = std::nullopt) {
    return enter(std::nullopt, outer, wait_after_stop);
  }
  // The wait of enter when it is given none (kStoppedTurnWait until set): a test on a loaded
  // machine sets one that only a turn that never ends runs out.
  void set_wait_after_stop(std::chrono::milliseconds bound);

  // Stops a turn without waiting for its end. With an id: that turn, whether it runs, waits to
  // get in, or has not come yet (its stop is then held for it); nothing when it has already
  // ended. Without one: the turn that runs and every one waiting behind it. True when a turn was
  // reached or its stop held. When the stop reaches the running turn, `first` runs before its
  // token is requested, while no other turn can get in (a turn asked for meanwhile waits for the
  // stopped one), so that what it ends belongs to that turn. `first` must not call the gate.
  bool stop(const std::optional<std::string>& turn = std::nullopt,
            const std::function<void()>& first = {});

  // A stop for `turn` would reach the turn that runs now.
  bool runs(const std::optional<std::string>& turn) const;
  // How many turns wait behind a stopped one.
  size_t waiting() const;

private:
  struct Waiter {
    std::optional<std::string> id;
    std::stop_source source;
  };
  void leave();
  static void remember(std::deque<std::string>& ids, std::string id);
  static bool forget(std::deque<std::string>& ids, std::string_view id);
  mutable std::mutex mutex_;
  std::condition_variable_any ended_;
  bool running_ = false;
  bool stopping_ = false;
  std::optional<std::string> current_id_;
  std::stop_source current_{std::nostopstate};
  std::chrono::milliseconds wait_after_stop_ = kStoppedTurnWait;
  std::list<Waiter*> waiting_;
  // Stops that came before their turn, and the turns that came (running or ended).
  std::deque<std::string> held_;
  std::deque<std::string> came_;
};

} // namespace pebblix::turn
