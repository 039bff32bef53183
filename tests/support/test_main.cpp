#include <gtest/gtest.h>

#include <memory>

#include "support/temp_home.hpp"

namespace pebblix::test {
namespace {
std::unique_ptr<TempHome> g_home;
}
const TempHome& current_home() {
  return *g_home;
}
} // namespace pebblix::test

int main(int argc, char** argv) {
  // Before any test code or thread runs.
  pebblix::test::g_home = std::make_unique<pebblix::test::TempHome>();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  pebblix::test::g_home.reset();
  return rc;
}
