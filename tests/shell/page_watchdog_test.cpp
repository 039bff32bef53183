#include "shell/page_watchdog.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace pebblix::shell {
namespace {
using namespace std::chrono_literals;
using Step = PageWatchdog::Step;

struct Timeline {
  WatchClock::time_point t0 = WatchClock::now();
  WatchClock::time_point at(std::chrono::milliseconds ms) const { return t0 + ms; }
};

// Ticks as the shell runs them: a page that answers every ping is never ended; one that stops
// answering is ended once, on the last tick before the limit after its last answer, however the
// ticks fall against the pings.
TEST(PageWatchdog, PingsEverySecondAndEndsASilentPageWithinTheLimitOfItsLastAnswer) {
  for (auto phase : {0ms, 40ms, 130ms, 249ms}) {
    Timeline tl;
    PageWatchdog w;
    w.start(tl.at(phase));
    auto now = phase;
    auto last_answer = phase;
    std::optional<std::chrono::milliseconds> ping_at, end_at;
    for (; now < phase + 60000ms && !end_at; now += kWatchTick) {
      switch (w.tick(tl.at(now), false)) {
      case Step::Ping:
        if (ping_at)
          EXPECT_LE(now - *ping_at, kPingInterval + kWatchTick) << phase.count();
        ping_at = now;
        break;
      case Step::End:
        end_at = now;
        break;
      case Step::Wait:
        break;
      }
      // Answers within 100 ms for 20 s, then freezes.
      if (ping_at && *ping_at == now && now < phase + 20000ms) {
        last_answer = now + 100ms;
        w.answered(w.ping_generation(), tl.at(last_answer));
      }
    }
    ASSERT_TRUE(end_at) << phase.count();
    EXPECT_GE(*end_at, phase + 20000ms);
    EXPECT_LE(*end_at - last_answer, kPageHangLimit) << phase.count();
    EXPECT_GT(*end_at - last_answer, kPageHangLimit - 2 * kWatchTick) << phase.count();
    EXPECT_TRUE(w.ended());
    EXPECT_EQ(w.tick(tl.at(*end_at + 20000ms), false), Step::Wait);
  }
}

TEST(PageWatchdog, ALateAnswerOfAnEndedPageChangesNothing) {
  Timeline tl;
  PageWatchdog w;
  w.start(tl.at(0ms));
  ASSERT_EQ(w.tick(tl.at(0ms), false), Step::Ping);
  w.answered(w.ping_generation(), tl.at(100ms));
  ASSERT_EQ(w.tick(tl.at(1000ms), false), Step::Ping);
  ASSERT_EQ(w.tick(tl.at(100ms + kPageHangLimit), false), Step::End);
  const unsigned old = w.ping_generation();
  w.start(tl.at(21000ms));
  EXPECT_EQ(w.tick(tl.at(21000ms), false), Step::Ping);
  w.answered(old, tl.at(21500ms));
  EXPECT_EQ(w.tick(tl.at(21750ms), false), Step::Wait);
  w.answered(w.ping_generation(), tl.at(22500ms));
  EXPECT_EQ(w.tick(tl.at(23000ms), false), Step::Ping);
  EXPECT_EQ(w.tick(tl.at(22500ms + kPageHangLimit - kWatchTick - 1ms), false), Step::Wait);
  EXPECT_EQ(w.tick(tl.at(22500ms + kPageHangLimit - kWatchTick), false), Step::End);
}

// The web process ended by itself: nothing to end until the page is loaded again.
TEST(PageWatchdog, AGonePageIsNotEndedAgain) {
  Timeline tl;
  PageWatchdog w;
  w.start(tl.at(0ms));
  ASSERT_EQ(w.tick(tl.at(0ms), false), Step::Ping);
  w.page_gone();
  EXPECT_EQ(w.tick(tl.at(kFirstAnswerLimit * 2), false), Step::Wait);
  w.start(tl.at(kFirstAnswerLimit * 2));
  EXPECT_EQ(w.tick(tl.at(kFirstAnswerLimit * 2), false), Step::Ping);
}

// A dialog holds the page without a hang; the wait starts over when it closes, so a page that
// spins right after its dialog is still ended.
TEST(PageWatchdog, AnOpenDialogIsNoHang) {
  Timeline tl;
  PageWatchdog w;
  w.start(tl.at(0ms));
  ASSERT_EQ(w.tick(tl.at(0ms), false), Step::Ping);
  w.answered(w.ping_generation(), tl.at(100ms));
  ASSERT_EQ(w.tick(tl.at(2000ms), false), Step::Ping);
  for (auto ms = 3000ms; ms <= 60000ms; ms += 1000ms)
    ASSERT_EQ(w.tick(tl.at(ms), true), Step::Wait) << ms.count();
  // Seen closed at 61 s.
  EXPECT_EQ(w.tick(tl.at(61000ms), false), Step::Wait);
  EXPECT_EQ(w.tick(tl.at(61000ms + kPageHangLimit - kWatchTick - 1ms), false), Step::Wait);
  EXPECT_EQ(w.tick(tl.at(61000ms + kPageHangLimit - kWatchTick), false), Step::End);
}

// A web process that is slow to come up is given longer for its first answer.
TEST(PageWatchdog, AStartingPageHasLongerForItsFirstAnswer) {
  Timeline tl;
  PageWatchdog w;
  w.start(tl.at(0ms));
  ASSERT_EQ(w.tick(tl.at(0ms), false), Step::Ping);
  EXPECT_EQ(w.tick(tl.at(kPageHangLimit), false), Step::Wait);
  EXPECT_EQ(w.tick(tl.at(kFirstAnswerLimit - kWatchTick - 1ms), false), Step::Wait);
  EXPECT_EQ(w.tick(tl.at(kFirstAnswerLimit - kWatchTick), false), Step::End);
}

TEST(PageWatchdog, NeverEndsOnceStopped) {
  Timeline tl;
  PageWatchdog w;
  w.start(tl.at(0ms));
  ASSERT_EQ(w.tick(tl.at(0ms), false), Step::Ping);
  w.stop();
  EXPECT_EQ(w.tick(tl.at(kPageHangLimit * 3), false), Step::Wait);
}

// Three dialogs within the window are the work's own; from the fourth on they are answered at
// once, until another page is shown (the flooded page loading itself again does not count).
TEST(DialogFlood, AnswersAtOnceAfterABurstUntilAnotherPage) {
  Timeline tl;
  DialogFlood f;
  bool began = false;
  f.page_shown("asset://localhost/w/a/index.html?t=1");
  // Spread out: never a flood.
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(f.on_dialog(tl.at(std::chrono::milliseconds(i * 4000)), began)) << i;
    EXPECT_FALSE(began);
  }
  const auto t = 100000ms;
  EXPECT_FALSE(f.on_dialog(tl.at(t), began));
  EXPECT_FALSE(f.on_dialog(tl.at(t + 100ms), began));
  EXPECT_FALSE(f.on_dialog(tl.at(t + 9000ms), began));
  EXPECT_TRUE(f.on_dialog(tl.at(t + 9500ms), began));
  EXPECT_TRUE(began);
  EXPECT_TRUE(f.on_dialog(tl.at(t + 60000ms), began));
  EXPECT_FALSE(began);

  f.page_shown("asset://localhost/w/a/index.html?t=1");
  EXPECT_TRUE(f.flooded());
  f.page_shown("asset://localhost/w/a/index.html?t=2");
  EXPECT_FALSE(f.flooded());
  EXPECT_FALSE(f.on_dialog(tl.at(t + 61000ms), began));
}

TEST(DialogFlood, ADialogExactlyTheWindowLaterNoLongerCounts) {
  // t, t+5 s, t+10 s, t+10 s: at t+10 s the first has left the 10 s window, so only three
  // dialogs ever stand within it.
  Timeline tl;
  DialogFlood f;
  bool began = false;
  f.page_shown("asset://localhost/w/a/index.html");
  for (auto at : {0ms, 5000ms, 10000ms, 10000ms})
    EXPECT_FALSE(f.on_dialog(tl.at(at), began)) << at.count();
  EXPECT_FALSE(began);
  EXPECT_TRUE(f.on_dialog(tl.at(10001ms), began)); // the fourth within 10 s
  EXPECT_TRUE(began);
}

} // namespace
} // namespace pebblix::shell
