#include "turn/turn_gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace pebblix::turn {
namespace {

using namespace std::chrono_literals;
using Kind = TurnGate::Kind;

// A turn asked for while another runs is refused at once; once that one has ended the next gets
// in. The gate's stop and the task's own stop both reach the running turn's token.
TEST(TurnGate, OneTurnAtATimeAndBothStopsReachIt) {
  TurnGate gate;
  EXPECT_FALSE(gate.stop().has_value()) << "nothing runs";
  std::stop_source task;
  auto first = gate.enter(Kind::Direct, task.get_token());
  ASSERT_TRUE(first);
  auto second = gate.enter(Kind::Agent, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), AppError::deepseek(kTurnBusyText));
  EXPECT_FALSE((*first)->stop().stop_requested());
  task.request_stop();
  EXPECT_TRUE((*first)->stop().stop_requested()) << "the task's stop reaches the turn";
  first->reset();

  auto third = gate.enter(Kind::Agent, {});
  ASSERT_TRUE(third);
  EXPECT_EQ(gate.stop(), Kind::Agent);
  EXPECT_TRUE((*third)->stop().stop_requested());
}

// Right after a stop, the next turn waits for the stopped one to end, however long that takes
// within the bound; one that does not end within it leaves the next refused.
TEST(TurnGate, AfterAStopTheNextTurnWaitsForTheStoppedOneToEnd) {
  TurnGate gate;
  auto stopped = gate.enter(Kind::Agent, {});
  ASSERT_TRUE(stopped);
  ASSERT_EQ(gate.stop(), Kind::Agent);
  std::promise<void> asking;
  auto next = std::async(std::launch::async, [&] {
    asking.set_value();
    return gate.enter(Kind::Direct, {}, 600s).has_value();
  });
  asking.get_future().wait();
  // Time for the waiter to reach its wait; the outcome is the same if it has not yet.
  std::this_thread::sleep_for(50ms);
  stopped->reset();
  EXPECT_TRUE(next.get()) << "the wait ends with the stopped turn";

  // The stopped turn never ends: the wait ends at its bound, with the busy refusal.
  TurnGate held;
  auto hung = held.enter(Kind::Agent, {});
  ASSERT_TRUE(hung);
  held.stop();
  auto refused = held.enter(Kind::Agent, {}, 100ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::deepseek(kTurnBusyText));

  // A task stopped while it waits gives up at once.
  std::stop_source closing;
  closing.request_stop();
  EXPECT_FALSE(held.enter(Kind::Agent, closing.get_token(), 600s));
}

} // namespace
} // namespace pebblix::turn
