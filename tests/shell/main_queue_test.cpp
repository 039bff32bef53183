#include "shell/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/scope_guard.hpp"

namespace pebblix::shell {
namespace {

// Spins (yielding) until `done`, for at most a generous while.
bool test_wait(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::yield();
  }
  return true;
}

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
  // Batches keep a gap between them: this waits for what is due, generously.
  void run_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < until)
      if (!g_main_context_iteration(ctx, FALSE))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// What a flood posts while the page has not taken the batch yet: text pieces join into one
// event, a tool's progress keeps only its latest, anything else (another tool, another kind, a
// reply) stops the folding, and a join never grows a batch past its bytes.
TEST_F(MainQueueTest, FoldingEventsFoldIntoTheOneBeforeThemWhileItWaits) {
  using Kind = platform::EventFold::Kind;
  const platform::EventFold join{Kind::Join, "content", "content"};
  auto progress = [](const std::string& tool) {
    return platform::EventFold{Kind::Replace, "tool_progress:" + tool, {}};
  };
  auto text = [](const std::string& t) { return Json{{"type", "content"}, {"content", t}}; };
  auto step = [](const std::string& tool, int n) {
    return Json{{"type", "tool_progress"}, {"id", tool}, {"n", n}};
  };
  Log log;
  MainQueue q(ctx, log.handler());
  std::thread([&] {
    q.post_event("e", text("a"), join);
    q.post_event("e", text("b"), join);
    q.post_event("e", step("t1", 1), progress("t1"));
    q.post_event("e", step("t1", 2), progress("t1"));
    q.post_event("e", step("t2", 1), progress("t2"));
    q.post_event("e", step("t1", 3), progress("t1"));
    q.post_event("other", text("c"), join); // another name does not fold
    q.post_event("e", text("d"), join);
    q.post_event("e", text("e"), join);
    q.post([&] { log.seen.push_back("reply"); });
    q.post_event("e", text("f"), join);
    q.post_event("e", "{\"type\":\"plain\"}");
    q.post_event("e", text("g"), join);
  }).join();
  run_until([&] { return log.seen.size() == 3; });
  EXPECT_EQ(log.seen, (std::vector<std::string>{
                          "[e={\"type\":\"content\",\"content\":\"ab\"} "
                          "e={\"type\":\"tool_progress\",\"id\":\"t1\",\"n\":2} "
                          "e={\"type\":\"tool_progress\",\"id\":\"t2\",\"n\":1} "
                          "e={\"type\":\"tool_progress\",\"id\":\"t1\",\"n\":3} "
                          "other={\"type\":\"content\",\"content\":\"c\"} "
                          "e={\"type\":\"content\",\"content\":\"de\"}]",
                          "reply",
                          "[e={\"type\":\"content\",\"content\":\"f\"} e={\"type\":\"plain\"} "
                          "e={\"type\":\"content\",\"content\":\"g\"}]"}));

  std::vector<EventBatch> batches;
  MainQueue big(ctx, [&](EventBatch b) { batches.push_back(std::move(b)); });
  const std::string third(MainQueue::kMaxBatchBytes / 3, 'x');
  std::thread([&] {
    for (int i = 0; i < 3; ++i)
      big.post_event("e", text(third), join);
  }).join();
  run_until([&] { return batches.size() == 2; });
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].names.size(), 1u);
  EXPECT_EQ(Json::parse(batches[0].payloads[0])["content"].get<std::string>().size(),
            2 * third.size());
  EXPECT_LE(batches[0].bytes, MainQueue::kMaxBatchBytes);
  EXPECT_EQ(batches[0].bytes, batches[0].names[0].size() + batches[0].payloads[0].size());
  EXPECT_EQ(Json::parse(batches[1].payloads[0])["content"].get<std::string>().size(), third.size());
}

// After a batch went out the next one waits out the gap, and what comes behind it waits too.
TEST_F(MainQueueTest, BatchesKeepTheirGapAndTasksBehindThemWait) {
  Log log;
  MainQueue q(ctx, log.handler(), std::chrono::hours(1));
  std::thread([&] { q.post_event("first", ""); }).join();
  run_until([&] { return log.seen.size() == 1; });
  ASSERT_EQ(log.seen, std::vector<std::string>{"[first]"});
  std::thread([&] {
    q.post_event("second", "");
    q.post([&] { log.seen.push_back("reply"); });
  }).join();
  for (int i = 0; i < 1000; ++i)
    g_main_context_iteration(ctx, FALSE);
  EXPECT_EQ(log.seen, std::vector<std::string>{"[first]"});
}

// A producer faster than the page is held at the bound: the events queued never hold more than
// the bound and one event, and every event still arrives, in order. Once released, a held
// producer goes on and what it posts is dropped.
TEST_F(MainQueueTest, TheQueueHoldsAtMostItsBound) {
  const std::string piece(64 << 10, 'x');
  const size_t total = 3 * MainQueue::kMaxQueuedBytes / piece.size();
  size_t delivered = 0, most = 0;
  bool in_order = true;
  MainQueue q(ctx, [&](EventBatch b) {
    for (auto& n : b.names)
      in_order = in_order && n == std::to_string(delivered++);
  });
  std::atomic<size_t> posted{0};
  std::thread producer([&] {
    for (size_t i = 0; i < total; ++i) {
      q.post_event(std::to_string(i), piece);
      ++posted;
    }
  });
  while (posted.load() < total) {
    most = std::max(most, q.queued_bytes());
    g_main_context_iteration(ctx, FALSE);
  }
  producer.join();
  run_until([&] { return delivered == total; });
  EXPECT_EQ(delivered, total);
  EXPECT_TRUE(in_order);
  EXPECT_LE(most, MainQueue::kMaxQueuedBytes + piece.size() + 16);

  MainQueue held(ctx);
  std::atomic<size_t> sent{0};
  std::thread flood([&] {
    for (size_t i = 0; i < total; ++i) {
      held.post_event("n", piece);
      ++sent;
    }
  });
  ASSERT_TRUE(test_wait([&] { return held.queued_bytes() >= MainQueue::kMaxQueuedBytes; }));
  held.release();
  flood.join();
  EXPECT_EQ(sent.load(), total);
  EXPECT_LE(held.queued_bytes(), MainQueue::kMaxQueuedBytes + piece.size() + 16);
}

// Agent events that fold are held at the bound as plain ones are: text pieces that join while
// their batch waits, and a tool's progress under keys of its own (nothing to replace). The
// producer waits once the page has not taken the bound's worth; then every piece arrives, in
// order. Once released, a held producer goes on and its events are dropped.
TEST_F(MainQueueTest, FoldingEventsAreHeldAtTheBoundToo) {
  using Kind = platform::EventFold::Kind;
  struct Case {
    const char* name;
    std::function<platform::EventFold(size_t)> fold;
  };
  const Case cases[] = {
      {"joined text",
       [](size_t) {
         return platform::EventFold{Kind::Join, "content", "content"};
       }},
      {"progress of many tools",
       [](size_t i) {
         return platform::EventFold{Kind::Replace, "tool_progress:" + std::to_string(i), {}};
       }},
  };
  const std::string fill(64 << 10, 'x');
  // Past the bound by a batch's bytes: enough to be held, no more (each piece is parsed twice).
  const size_t total = (MainQueue::kMaxQueuedBytes + MainQueue::kMaxBatchBytes) / fill.size();
  auto piece = [&](size_t i) {
    return Json{{"type", "content"}, {"content", std::to_string(i) + ":" + fill}};
  };
  // What one event may bring beyond the bound: its name and its members' frame.
  const size_t slack = fill.size() + 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A context of each case's own: the held queue's last delivery stays scheduled on it, and is
    // never run once that queue is gone.
    struct Own {
      GMainContext* context = g_main_context_new();
      Own() { g_main_context_acquire(context); }
      ~Own() {
        g_main_context_release(context);
        g_main_context_unref(context);
      }
    } own;
    std::string expected, got;
    for (size_t i = 0; i < total; ++i)
      expected += std::to_string(i) + ":" + fill;
    MainQueue q(own.context, [&](EventBatch b) {
      for (auto& payload : b.payloads)
        got += Json::parse(payload)["content"].get<std::string>();
    });
    std::atomic<size_t> posted{0};
    std::jthread producer([&] {
      for (size_t i = 0; i < total; ++i) {
        q.post_event("dw_event", piece(i), c.fold(i));
        ++posted;
      }
    });
    // Nothing is taken until the producer waits (or, were it never held, has posted it all).
    ASSERT_TRUE(test_wait([&] { return q.waiting_posters() == 1 || posted.load() == total; }));
    EXPECT_EQ(q.waiting_posters(), 1u) << "the producer is held";
    EXPECT_LT(posted.load(), total);
    EXPECT_GE(q.queued_bytes(), MainQueue::kMaxQueuedBytes);
    EXPECT_LE(q.queued_bytes(), MainQueue::kMaxQueuedBytes + slack);
    ASSERT_TRUE(test_wait([&] {
      g_main_context_iteration(own.context, FALSE);
      return got.size() >= expected.size();
    }));
    producer.join();
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes, in order";

    MainQueue held(own.context);
    std::atomic<size_t> sent{0};
    std::jthread flood([&] {
      for (size_t i = 0; i < total; ++i) {
        held.post_event("dw_event", piece(i), c.fold(i));
        ++sent;
      }
    });
    platform::ScopeGuard let_go([&] { held.release(); });
    ASSERT_TRUE(test_wait([&] { return held.waiting_posters() == 1 || sent.load() == total; }));
    EXPECT_EQ(held.waiting_posters(), 1u) << "the producer is held";
    held.release();
    flood.join();
    EXPECT_EQ(sent.load(), total);
    EXPECT_LE(held.queued_bytes(), MainQueue::kMaxQueuedBytes + slack);
  }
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
