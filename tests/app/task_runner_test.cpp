#include "app/task_runner.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <string_view>
#include <thread>

namespace pebblix::app {
namespace {

using namespace std::chrono_literals;

// Waits on the stop token's own callback, never by polling a clock.
void wait_for_stop(std::stop_token stop) {
  std::promise<void> stopped;
  std::stop_callback cb(stop, [&] { stopped.set_value(); });
  stopped.get_future().wait();
}

TEST(TaskRunner, AStopReachesARunningTaskAndShutdownJoinsIt) {
  std::atomic<bool> saw_stop{false};
  std::promise<void> started;
  size_t overruns = 0;
  {
    TaskRunner tasks(2s, [&](std::vector<std::jthread> s) { overruns += s.size(); });
    ASSERT_TRUE(tasks.start("waits", [&](std::stop_token stop) {
      started.set_value();
      wait_for_stop(stop);
      saw_stop = true;
    }));
    started.get_future().wait();
    EXPECT_EQ(tasks.running(), 1u);
    EXPECT_TRUE(tasks.shutdown());
    EXPECT_TRUE(saw_stop.load());
    EXPECT_EQ(tasks.running(), 0u);
    EXPECT_FALSE(
        tasks.start("late", [](std::stop_token) { ADD_FAILURE() << "ran after shutdown"; }));
  }
  EXPECT_EQ(overruns, 0u);
}

// The recovery of a stuck page stops the turns only, and waits for them (bounded).
TEST(TaskRunner, StopNamedStopsOnlyThoseAndWaitsForThem) {
  TaskRunner tasks(2s);
  std::atomic<bool> other_stopped{false}, turn_ended{false};
  std::promise<void> both;
  std::atomic<int> started{0};
  auto ready = [&] {
    if (++started == 2)
      both.set_value();
  };
  ASSERT_TRUE(tasks.start("turn", [&](std::stop_token stop) {
    ready();
    wait_for_stop(stop);
    std::this_thread::sleep_for(20ms); // ends a moment after its stop
    turn_ended = true;
  }));
  ASSERT_TRUE(tasks.start("other", [&](std::stop_token stop) {
    ready();
    wait_for_stop(stop);
    other_stopped = true;
  }));
  both.get_future().wait();
  static constexpr std::array<std::string_view, 2> names{"turn", "absent"};
  EXPECT_TRUE(tasks.stop_named(names, 2s));
  EXPECT_TRUE(turn_ended.load());
  EXPECT_FALSE(other_stopped.load());
  EXPECT_EQ(tasks.running(), 1u);

  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(tasks.start("turn", [released](std::stop_token) { released.wait(); }));
  EXPECT_FALSE(tasks.stop_named(names, 30ms)); // one that ignores its stop is not waited for
  release.set_value();
}

TEST(TaskRunner, ATaskThatIgnoresTheStopIsGivenUpAfterTheBound) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::vector<std::jthread> stragglers;
  {
    TaskRunner tasks(50ms, [&](std::vector<std::jthread> s) { stragglers = std::move(s); });
    ASSERT_TRUE(tasks.start("stubborn", [released, &finished](std::stop_token) {
      released.wait();
      finished = true;
    }));
    ASSERT_TRUE(tasks.start("polite", [](std::stop_token stop) { wait_for_stop(stop); }));
  } // the destructor returns although "stubborn" still runs
  ASSERT_EQ(stragglers.size(), 1u);
  EXPECT_FALSE(finished.load());
  release.set_value(); // the straggler ends later without touching the runner
  stragglers.clear();  // and its new owner joins it
  EXPECT_TRUE(finished.load());
}

TEST(TaskRunner, AGroupRunsOneAtATimeAndIsFreeAgainAfterwards) {
  TaskRunner tasks;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> first_done;
  ASSERT_TRUE(tasks.start_exclusive("dream", "first", [&, released](std::stop_token) {
    released.wait();
    first_done.set_value();
  }));
  EXPECT_FALSE(tasks.start_exclusive("dream", "second", [](std::stop_token) {
    ADD_FAILURE() << "a second task of the group ran";
  }));
  // other tasks and groups are not held up
  std::promise<void> other;
  ASSERT_TRUE(tasks.start_exclusive("other", "x", [&](std::stop_token) { other.set_value(); }));
  other.get_future().wait();
  release.set_value();
  first_done.get_future().wait();
  tasks.shutdown();
}

// What comes after a group's task runs once the group is free: told there of the end, its
// caller starts the next one at once, never refused as if the first still ran.
TEST(TaskRunner, AGroupIsFreeAgainBeforeItsTaskTellsOfTheEnd) {
  TaskRunner tasks;
  std::promise<bool> next_started;
  std::promise<void> next_ran;
  ASSERT_TRUE(tasks.start_exclusive(
      "dream", "first", [](std::stop_token) {},
      [&] {
        next_started.set_value(tasks.start_exclusive(
            "dream", "second", [&](std::stop_token) { next_ran.set_value(); }));
      }));
  EXPECT_TRUE(next_started.get_future().get());
  next_ran.get_future().wait();
  EXPECT_TRUE(tasks.shutdown());
}

TEST(TaskRunner, AThrowingTaskEndsAndFreesItsGroup) {
  TaskRunner tasks;
  std::promise<void> ran;
  ASSERT_TRUE(tasks.start_exclusive("g", "boom", [](std::stop_token) -> void { throw 7; }));
  // The group is free once the thrower has ended; wait for that through a second member.
  for (;;) {
    if (tasks.start_exclusive("g", "after", [&](std::stop_token) { ran.set_value(); }))
      break;
    std::this_thread::yield();
  }
  ran.get_future().wait();
  EXPECT_TRUE(tasks.shutdown());
}

} // namespace
} // namespace pebblix::app
