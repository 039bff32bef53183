#include "platform/sleeper.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace pebblix::platform {
namespace {

using namespace std::chrono_literals;

TEST(Sleeper, AStopCutsTheWaitShort) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // An hour unless the stop wakes it; the test's own time-out is the guard.
  EXPECT_FALSE(system_sleeper().sleep_for(std::chrono::hours(1), stop.get_token()));
  EXPECT_FALSE(system_sleeper().sleep_for(1h, stop.get_token())) << "already stopped";
  EXPECT_TRUE(system_sleeper().sleep_for(1ms, {}));
}

} // namespace
} // namespace pebblix::platform
