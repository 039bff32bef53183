#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace pebblix::shell {
namespace {

TEST(WindowOpeningSize, FitsASmallerWorkAreaButNeverGoesBelowTheMinimum) {
  struct Case {
    int area_width, area_height;
    int width, height;
  } cases[] = {
      {1920, 1080, 1280, 800},                         // room enough: its own size
      {1280, 800, 1280, 800},  {1366, 728, 1280, 728}, // a laptop's panel takes the height
      {1024, 740, 1024, 740},  {800, 560, 960, 600},   // smaller than the minimum: the minimum
      {1100, 0, 1100, 800},                            // a side not known keeps its own
      {0, 0, 1280, 800},
  };
  const WindowConfig config;
  for (const auto& c : cases) {
    const WindowSize size = opening_size(config, c.area_width, c.area_height);
    EXPECT_EQ(size.width, c.width) << c.area_width << "x" << c.area_height;
    EXPECT_EQ(size.height, c.height) << c.area_width << "x" << c.area_height;
  }
}

} // namespace
} // namespace pebblix::shell
