#include <gtest/gtest.h>

#include <memory>

#include "support/temp_home.hpp"

namespace pebblix::test {
namespace {
std::unique_ptr<TempHome> g_home;

// Every case gets a home of its own, made before its fixture is built and removed after it is
// gone, so a binary run whole behaves as one case per process does.
class FreshHomePerCase : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    g_home.reset();
    g_home = std::make_unique<TempHome>();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { g_home.reset(); }
};
} // namespace

const TempHome& current_home() {
  return *g_home;
}
} // namespace pebblix::test

int main(int argc, char** argv) {
  // Before any test code or thread runs: the environment of a process that has not started a test.
  pebblix::test::g_home = std::make_unique<pebblix::test::TempHome>();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new pebblix::test::FreshHomePerCase);
  int rc = RUN_ALL_TESTS();
  pebblix::test::g_home.reset();
  return rc;
}
