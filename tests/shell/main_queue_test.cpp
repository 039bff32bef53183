#include "shell/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace pebblix::shell {
namespace {

// The queue delivers on the thread that owns the context: here the test's own thread.
class MainQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    ASSERT_TRUE(g_main_context_acquire(ctx));
  }
  void TearDown() override {
    g_main_context_release(ctx);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }
  void run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 200000 && !done(); ++i)
      g_main_context_iteration(ctx, FALSE);
  }
  GMainContext* ctx = nullptr;
};

TEST_F(MainQueueTest, KeepsEachThreadsOrderAndRunsOnTheOwner) {
  MainQueue q(ctx);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::pair<int, int>> seen; // touched on this thread only
  std::atomic<int> wrong_thread{0};
  const auto owner = std::this_thread::get_id();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        q.post([&, t, i] {
          if (std::this_thread::get_id() != owner)
            ++wrong_thread;
          seen.emplace_back(t, i);
        });
    });
  run_until([&] { return seen.size() == kThreads * kEach; });
  for (auto& th : threads)
    th.join();
  run_until([&] { return seen.size() == kThreads * kEach; });
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(wrong_thread.load(), 0);
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : seen) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST_F(MainQueueTest, WorkPostedWhileDrainingWaitsForWhatCameFirst) {
  MainQueue q(ctx);
  std::vector<std::string> order;
  std::thread other([&] {
    q.post([&] {
      order.push_back("a");
      q.post([&] { order.push_back("c"); }); // from inside a task, on the owner
    });
    q.post([&] { order.push_back("b"); });
  });
  other.join();
  run_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  // With nothing queued, the owner's own post runs at once.
  q.post([&] { order.push_back("d"); });
  EXPECT_EQ(order.back(), "d");
}

} // namespace
} // namespace pebblix::shell
