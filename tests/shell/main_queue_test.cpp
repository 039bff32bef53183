#include "shell/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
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

// What the owner saw, in order: "x" for a task, "[a b]" for a batch of events a and b.
struct Log {
  std::vector<std::string> seen;
  MainQueue::BatchHandler handler() {
    return [this](EventBatch b) {
      std::string line = "[";
      for (size_t i = 0; i < b.names.size(); ++i)
        line += (i ? " " : "") + b.names[i] + (b.payloads[i].empty() ? "" : "=" + b.payloads[i]);
      seen.push_back(line + "]");
    };
  }
};

TEST_F(MainQueueTest, EventsInARowTravelTogetherAndAnythingElseSplitsThem) {
  Log log;
  MainQueue q(ctx, log.handler());
  std::thread other([&] {
    q.post_event("a", "1");
    q.post_event("b", "");
    q.post([&] { log.seen.push_back("reply"); });
    q.post_event("c", "");
    q.post_event("d", "");
    q.post([&] { log.seen.push_back("destroy"); });
    q.post_event("e", "");
  });
  other.join();
  run_until([&] { return log.seen.size() == 5; });
  EXPECT_EQ(log.seen, (std::vector<std::string>{"[a=1 b]", "reply", "[c d]", "destroy", "[e]"}));

  // A batch being handed over is closed: what its handler posts comes after it, on its own.
  log.seen.clear();
  MainQueue q2(ctx, [&](EventBatch b) {
    log.seen.push_back(b.names.front());
    if (b.names.front() == "first")
      q2.post_event("later", "");
  });
  std::thread([&] { q2.post_event("first", ""); }).join();
  run_until([&] { return log.seen.size() == 2; });
  EXPECT_EQ(log.seen, (std::vector<std::string>{"first", "later"}));
}

TEST_F(MainQueueTest, ABatchIsBoundedInEventsAndBytes) {
  std::vector<size_t> sizes;
  MainQueue q(ctx, [&](EventBatch b) {
    EXPECT_EQ(b.names.size(), b.payloads.size());
    sizes.push_back(b.names.size());
  });
  const std::string big(MainQueue::kMaxBatchBytes / 2, 'x');
  const std::string huge(MainQueue::kMaxBatchBytes + 1, 'x');
  std::thread([&] {
    for (size_t i = 0; i < MainQueue::kMaxBatchEvents + 1; ++i)
      q.post_event("n", "0");
    q.post([] {});
    q.post_event("n", big); // two halves and their names are just over the limit
    q.post_event("n", big);
    q.post([] {});
    q.post_event("n", huge); // too big alone still travels, alone
    q.post_event("n", "0");
  }).join();
  run_until([&] { return sizes.size() == 6; });
  EXPECT_EQ(sizes, (std::vector<size_t>{MainQueue::kMaxBatchEvents, 1, 1, 1, 1, 1}));
}

TEST_F(MainQueueTest, ConcurrentEmittersLoseNothingAndKeepTheirOrder) {
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::pair<int, int>> seen; // (thread, index); a task is index -1 - its number
  MainQueue q(ctx, [&](EventBatch b) {
    for (size_t i = 0; i < b.names.size(); ++i)
      seen.emplace_back(std::stoi(b.names[i]), std::stoi(b.payloads[i]));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 100 == 50) // a reply in between, which the thread's later events must follow
          q.post([&, t, i] { seen.emplace_back(t, i); });
        else
          q.post_event(std::to_string(t), std::to_string(i));
      }
    });
  run_until([&] { return seen.size() == kThreads * kEach; });
  for (auto& th : threads)
    th.join();
  run_until([&] { return seen.size() == kThreads * kEach; });
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : seen) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

} // namespace
} // namespace pebblix::shell
