#include "turn/turn_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace pebblix::turn {
namespace {

using namespace std::chrono_literals;

// A turn asked for while another runs is refused at once; once that one has ended the next gets
// in. The gate's stop and the task's own stop both reach the running turn's token.
TEST(TurnGate, OneTurnAtATimeAndBothStopsReachIt) {
  TurnGate gate;
  EXPECT_FALSE(gate.stop()) << "nothing runs";
  std::stop_source task;
  auto first = gate.enter(task.get_token());
  ASSERT_TRUE(first);
  auto second = gate.enter({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), AppError::deepseek(kTurnBusyText));
  EXPECT_FALSE((*first)->stop().stop_requested());
  task.request_stop();
  EXPECT_TRUE((*first)->stop().stop_requested()) << "the task's stop reaches the turn";
  first->reset();

  auto third = gate.enter({});
  ASSERT_TRUE(third);
  EXPECT_TRUE(gate.stop());
  EXPECT_TRUE((*third)->stop().stop_requested());
}

// Right after a stop, the next turn waits for the stopped one to end, however long that takes
// within the bound; one that does not end within it leaves the next refused.
TEST(TurnGate, AfterAStopTheNextTurnWaitsForTheStoppedOneToEnd) {
  TurnGate gate;
  auto stopped = gate.enter({});
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(gate.stop());
  std::promise<void> asking;
  auto next = std::async(std::launch::async, [&] {
    asking.set_value();
    return gate.enter({}, 600s).has_value();
  });
  asking.get_future().wait();
  // Time for the waiter to reach its wait; the outcome is the same if it has not yet.
  std::this_thread::sleep_for(50ms);
  stopped->reset();
  EXPECT_TRUE(next.get()) << "the wait ends with the stopped turn";

  // The stopped turn never ends: the wait ends at its bound, with the busy refusal.
  TurnGate held;
  auto hung = held.enter({});
  ASSERT_TRUE(hung);
  held.stop();
  auto refused = held.enter({}, 100ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::deepseek(kTurnBusyText));

  // A task stopped while it waits gives up at once.
  std::stop_source closing;
  closing.request_stop();
  EXPECT_FALSE(held.enter(closing.get_token(), 600s));
}

} // namespace
} // namespace pebblix::turn

namespace pebblix::turn {
namespace {

using namespace std::chrono_literals;
using Id = std::optional<std::string>;

// Enters on a thread of its own, as the ask's task does; the answer tells whether the pass it got
// was stopped (none: refused).
struct Asking {
  std::future<std::optional<bool>> answer;
  Asking(TurnGate& gate, Id turn, std::chrono::milliseconds wait = 600s)
      : answer(std::async(std::launch::async, [&gate, turn, wait]() -> std::optional<bool> {
          auto pass = gate.enter(turn, {}, wait);
          if (!pass)
            return std::nullopt;
          return (*pass)->stop().stop_requested();
        })) {}
};

void wait_for_waiters(const TurnGate& gate, size_t n) {
  while (gate.waiting() < n)
    std::this_thread::sleep_for(1ms);
}

// The turn that waits behind a stopped one is reached by a stop, with or without its id: it gets
// in once the stopped one ended, with its stop already requested, and so ends as a stopped turn.
TEST(TurnGateAudit, AStopWhileTheNextTurnWaitsReachesIt) {
  for (Id id : {Id(), Id("next")}) {
    SCOPED_TRACE(id.value_or("no id"));
    TurnGate gate;
    auto stopped = gate.enter(Id("first"), {});
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(gate.stop(Id("first")));
    Asking next(gate, id);
    wait_for_waiters(gate, 1);
    EXPECT_TRUE(gate.stop(id));
    stopped->reset();
    EXPECT_EQ(next.answer.get(), std::optional(true)) << "the waiting turn's stop is requested";
    auto after = gate.enter(Id("after"), {});
    ASSERT_TRUE(after) << "the stopped turns ended";
    EXPECT_FALSE((*after)->stop().stop_requested());
  }
}

// A stop with an id reaches that turn at every stage and no other: before its ask reached the
// gate (the stop is held for it), while it runs, and not once it has ended; a stop for one turn
// leaves the one that runs alone.
TEST(TurnGate, AStopReachesTheTurnItNamesWhereverItIs) {
  TurnGate gate;
  // Before the ask came: held, and the pass it then gets is stopped.
  EXPECT_TRUE(gate.stop(Id("early")));
  {
    auto early = gate.enter(Id("early"), {});
    ASSERT_TRUE(early);
    EXPECT_TRUE((*early)->stop().stop_requested());
  }
  // The held stop was used up: a later turn of another id runs on.
  auto running = gate.enter(Id("running"), {});
  ASSERT_TRUE(running);
  EXPECT_FALSE((*running)->stop().stop_requested());
  // Another turn's stop, held for it, leaves this one be.
  EXPECT_FALSE(gate.runs(Id("other")));
  EXPECT_TRUE(gate.stop(Id("other")));
  EXPECT_FALSE((*running)->stop().stop_requested());
  // A turn whose held stop came first is refused as cancelled while another runs.
  auto other = gate.enter(Id("other"), {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), AppError::deepseek(kCancelledText));
  // While it runs.
  EXPECT_TRUE(gate.runs(Id("running")));
  EXPECT_TRUE(gate.stop(Id("running")));
  EXPECT_TRUE((*running)->stop().stop_requested());
  running->reset();
  // Once ended, its stop is no stop: nothing held, the next turn runs on.
  EXPECT_FALSE(gate.stop(Id("running")));
  EXPECT_FALSE(gate.stop(Id("other"))) << "refused: it came and went";
  auto later = gate.enter(Id("later"), {});
  ASSERT_TRUE(later);
  EXPECT_FALSE((*later)->stop().stop_requested());
}

// An empty id names no turn: its stop is neither held nor reaches a turn, and a turn asked with it
// is one without an id (stopped by a stop without one, not by another id's).
TEST(TurnGate, AnEmptyIdNamesNoTurn) {
  TurnGate gate;
  EXPECT_FALSE(gate.stop(Id(""))) << "a stop for no turn is not held";
  auto unnamed = gate.enter(Id(""), {});
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE((*unnamed)->stop().stop_requested()) << "an earlier stop for \"\" reached it";
  EXPECT_FALSE(gate.stop(Id(""))) << "a stop for \"\" reached the running turn";
  EXPECT_TRUE(gate.runs(std::nullopt));
  EXPECT_TRUE(gate.stop());
  EXPECT_TRUE((*unnamed)->stop().stop_requested()) << "a stop without an id reaches it";
  unnamed->reset();

  auto named = gate.enter(Id("named"), {});
  ASSERT_TRUE(named);
  EXPECT_FALSE(gate.stop(Id("")));
  EXPECT_FALSE((*named)->stop().stop_requested()) << "a stop for \"\" reached a named turn";
}

// A turn asked with "" runs as one with no id: no stop for "" would reach it, and it takes no
// place among the ids the gate remembers (however many of them run, a stop for a named turn
// that has come and gone is still refused, never held for it).
TEST(TurnGate, ATurnAskedWithTheEmptyIdRunsWithNoId) {
  TurnGate gate;
  ASSERT_TRUE(gate.enter(Id("gone"), {}));
  for (size_t i = 0; i < kRememberedTurnIds; ++i) {
    auto unnamed = gate.enter(Id(""), {});
    ASSERT_TRUE(unnamed);
    EXPECT_TRUE(gate.runs(std::nullopt));
    EXPECT_FALSE(gate.runs(Id(""))) << "it runs with the id \"\"";
  }
  EXPECT_FALSE(gate.stop(Id("gone"))) << "turns asked with \"\" pushed out the id of one that came";
}

// A stop between two turns with no turn asked for is forgotten; so is, in the end, a stop for a
// turn whose ask never comes: the gate remembers only so many.
TEST(TurnGate, AStopWithNoTurnAskedForIsForgotten) {
  TurnGate gate;
  EXPECT_FALSE(gate.stop());
  auto next = gate.enter({});
  ASSERT_TRUE(next);
  EXPECT_FALSE((*next)->stop().stop_requested());
  next->reset();

  for (size_t i = 0; i <= kRememberedTurnIds; ++i)
    EXPECT_TRUE(gate.stop(Id("never-" + std::to_string(i))));
  auto oldest = gate.enter(Id("never-0"), {});
  ASSERT_TRUE(oldest);
  EXPECT_FALSE((*oldest)->stop().stop_requested()) << "only the newest stops are held";
  oldest->reset();
  auto newest = gate.enter(Id("never-" + std::to_string(kRememberedTurnIds)), {});
  ASSERT_TRUE(newest);
  EXPECT_TRUE((*newest)->stop().stop_requested());
}

// What a stop ends first (the running turn's agent) is ended while no other turn can get in: a
// turn asked for meanwhile is not refused as busy but waits for the stopped one, then runs.
TEST(TurnGate, ATurnAskedForWhileAStopEndsTheAgentWaits) {
  TurnGate gate;
  auto running = gate.enter(Id("running"), {});
  ASSERT_TRUE(running);
  std::optional<Asking> next;
  bool first_ran = false;
  EXPECT_TRUE(gate.stop(Id("running"), [&] {
    first_ran = true;
    next.emplace(gate, Id("next"));
    // Time for the ask to reach the gate; the outcome is the same if it has not yet.
    std::this_thread::sleep_for(50ms);
  }));
  EXPECT_TRUE(first_ran);
  wait_for_waiters(gate, 1);
  running->reset();
  EXPECT_EQ(next->answer.get(), std::optional(false)) << "it got in, and runs on";

  // A stop for a turn that does not run ends nothing first.
  auto other = gate.enter(Id("other"), {});
  ASSERT_TRUE(other);
  bool ran = false;
  EXPECT_TRUE(gate.stop(Id("not-yet"), [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE((*other)->stop().stop_requested());
}

// Two turns wait behind a stopped one and both are stopped: one at a time they get in, each
// stopped, and neither is refused as busy while the other winds down.
TEST(TurnGate, StoppedWaitersGetInOneAtATime) {
  TurnGate gate;
  auto first = gate.enter(Id("first"), {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(gate.stop());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto waiter = [&](Id id) {
    return std::async(std::launch::async, [&, id] {
      auto pass = gate.enter(id, {}, 600s);
      if (!pass)
        return false;
      most = std::max(most.load(), ++inside);
      std::this_thread::sleep_for(5ms);
      --inside;
      return (*pass)->stop().stop_requested();
    });
  };
  auto a = waiter(Id("a"));
  auto b = waiter(Id("b"));
  wait_for_waiters(gate, 2);
  ASSERT_TRUE(gate.stop());
  first->reset();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(most.load(), 1);
}

} // namespace
} // namespace pebblix::turn
