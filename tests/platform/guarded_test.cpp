/*
 * Checks that Guarded hands back what the callable returns, and that once a callable throws, the
 * exception reaches the caller and a later call gets an error.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/guarded.hpp"

namespace pebblix::platform {
namespace {

TEST(Guarded, PoisonedAfterAHolderThrows) {
  Guarded<int> g(1);
  EXPECT_EQ(g.with([](int& v) { return ++v; }).value(), 2);
  EXPECT_THROW(g.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  auto r = g.with([](int& v) { return v; });
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error(), "poisoned lock: another task failed inside");
}

} // namespace
} // namespace pebblix::platform
