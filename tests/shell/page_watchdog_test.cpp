#include "shell/page_watchdog.hpp"

#include <gtest/gtest.h>

namespace pebblix::shell {
namespace {
using namespace std::chrono_literals;
using Step = PageWatchdog::Step;

struct Timeline {
  WatchClock::time_point t0 = WatchClock::now();
  WatchClock::time_point at(std::chrono::milliseconds ms) const { return t0 + ms; }
};

// One tick a second, as the shell runs it: a page that answers every ping is never ended, one
// that stops answering is ended once, the limit after its last answer.
TEST(PageWatchdog, PingsEveryIntervalAndEndsASilentPageOnce) {
  Timeline tl;
  PageWatchdog w;
  w.start(tl.at(0ms));
  EXPECT_EQ(w.tick(tl.at(0ms), false), Step::Ping);
  EXPECT_EQ(w.tick(tl.at(1000ms), false), Step::Wait); // one ping out at a time
  w.answered(w.ping_generation(), tl.at(1500ms));
  EXPECT_EQ(w.tick(tl.at(1800ms), false), Step::Wait); // not before the interval
  EXPECT_EQ(w.tick(tl.at(2000ms), false), Step::Ping);
  w.answered(w.ping_generation(), tl.at(2100ms));
  // The page freezes after that answer.
  EXPECT_EQ(w.tick(tl.at(4000ms), false), Step::Ping);
  for (auto ms = 5000ms; ms < 2100ms + kPageHangLimit; ms += 1000ms)
    EXPECT_EQ(w.tick(tl.at(ms), false), Step::Wait) << ms.count();
  EXPECT_EQ(w.tick(tl.at(2100ms + kPageHangLimit), false), Step::End);
  EXPECT_TRUE(w.ended());
  EXPECT_EQ(w.tick(tl.at(20000ms), false), Step::Wait);

  // The page loaded again: a late answer of the ended page changes nothing.
  const unsigned old = w.ping_generation();
  w.start(tl.at(21000ms));
  EXPECT_EQ(w.tick(tl.at(21000ms), false), Step::Ping);
  w.answered(old, tl.at(21500ms));
  EXPECT_EQ(w.tick(tl.at(22000ms), false), Step::Wait);
  w.answered(w.ping_generation(), tl.at(22500ms));
  EXPECT_EQ(w.tick(tl.at(23000ms), false), Step::Ping);
  EXPECT_EQ(w.tick(tl.at(22500ms + kPageHangLimit - 1ms), false), Step::Wait);
  EXPECT_EQ(w.tick(tl.at(22500ms + kPageHangLimit), false), Step::End);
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
  EXPECT_EQ(w.tick(tl.at(61000ms + kPageHangLimit - 1ms), false), Step::Wait);
  EXPECT_EQ(w.tick(tl.at(61000ms + kPageHangLimit), false), Step::End);
}

// A web process that is slow to come up is given longer for its first answer.
TEST(PageWatchdog, AStartingPageHasLongerForItsFirstAnswer) {
  Timeline tl;
  PageWatchdog w;
  w.start(tl.at(0ms));
  ASSERT_EQ(w.tick(tl.at(0ms), false), Step::Ping);
  EXPECT_EQ(w.tick(tl.at(kPageHangLimit), false), Step::Wait);
  EXPECT_EQ(w.tick(tl.at(kFirstAnswerLimit - 1ms), false), Step::Wait);
  EXPECT_EQ(w.tick(tl.at(kFirstAnswerLimit), false), Step::End);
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
