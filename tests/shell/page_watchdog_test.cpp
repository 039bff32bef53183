#include "shell/page_watchdog.hpp"

#include <optional>
#include <string>
#include <vector>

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

// Ticks every kWatchTick from `from` to `to`, as the shell runs them, answering nothing: the first
// step that is not a wait, and its time.
struct Seen {
  PageWatchdog::Step step = PageWatchdog::Step::Wait;
  std::chrono::milliseconds at{};
};
Seen tick_until(PageWatchdog& w, const Timeline& tl, std::chrono::milliseconds from,
                std::chrono::milliseconds to, bool dialog_open = false) {
  for (auto ms = from; ms <= to; ms += kWatchTick)
    if (auto step = w.tick(tl.at(ms), dialog_open); step != Step::Wait)
      return {step, ms};
  return {Step::Wait, to};
}

// A page loaded at 0 ms, pinged on the first tick as every page is.
void start_pinged(PageWatchdog& w, const Timeline& tl) {
  w.start(tl.at(0ms));
  ASSERT_EQ(w.tick(tl.at(0ms), false), Step::Ping);
}

// Such a page that answers that ping at 100 ms, and is pinged again within 2 s.
void start_answering(PageWatchdog& w, const Timeline& tl) {
  ASSERT_NO_FATAL_FAILURE(start_pinged(w, tl));
  w.answered(w.ping_generation(), tl.at(100ms));
  ASSERT_EQ(tick_until(w, tl, 250ms, 2000ms).step, Step::Ping);
}

TEST(PageWatchdog, ALateAnswerOfAnEndedPageChangesNothing) {
  Timeline tl;
  PageWatchdog w;
  ASSERT_NO_FATAL_FAILURE(start_answering(w, tl));
  ASSERT_EQ(tick_until(w, tl, 1250ms, 20000ms).step, Step::End);
  const unsigned old = w.ping_generation();
  w.start(tl.at(21000ms));
  EXPECT_EQ(w.tick(tl.at(21000ms), false), Step::Ping);
  w.answered(old, tl.at(21500ms));
  EXPECT_EQ(w.tick(tl.at(21250ms), false), Step::Wait);
  w.answered(w.ping_generation(), tl.at(21500ms));
  const Seen ping = tick_until(w, tl, 21500ms, 23000ms);
  EXPECT_EQ(ping.step, Step::Ping);
  const Seen end = tick_until(w, tl, ping.at + kWatchTick, 40000ms);
  EXPECT_EQ(end.step, Step::End);
  EXPECT_EQ(end.at, 21500ms + kPageHangLimit - kWatchTick);
}

// The web process ended by itself: nothing to end until the page is loaded again.
TEST(PageWatchdog, AGonePageIsNotEndedAgain) {
  Timeline tl;
  PageWatchdog w;
  ASSERT_NO_FATAL_FAILURE(start_pinged(w, tl));
  w.page_gone();
  EXPECT_EQ(tick_until(w, tl, 250ms, kFirstAnswerLimit * 2).step, Step::Wait);
  w.start(tl.at(kFirstAnswerLimit * 2));
  EXPECT_EQ(w.tick(tl.at(kFirstAnswerLimit * 2), false), Step::Ping);
}

// A dialog holds the page without a hang; the wait starts over when it closes, so a page that
// spins right after its dialog is still ended.
TEST(PageWatchdog, AnOpenDialogIsNoHang) {
  Timeline tl;
  PageWatchdog w;
  ASSERT_NO_FATAL_FAILURE(start_answering(w, tl));
  EXPECT_EQ(tick_until(w, tl, 3000ms, 60000ms, true).step, Step::Wait);
  // Seen closed at 61 s.
  const Seen end = tick_until(w, tl, 61000ms, 80000ms);
  EXPECT_EQ(end.step, Step::End);
  EXPECT_EQ(end.at, 61000ms + kPageHangLimit - kWatchTick);
}

// A web process that is slow to come up is given longer for its first answer.
TEST(PageWatchdog, AStartingPageHasLongerForItsFirstAnswer) {
  Timeline tl;
  PageWatchdog w;
  ASSERT_NO_FATAL_FAILURE(start_pinged(w, tl));
  const Seen end = tick_until(w, tl, 250ms, kFirstAnswerLimit * 2);
  EXPECT_EQ(end.step, Step::End);
  EXPECT_EQ(end.at, kFirstAnswerLimit - kWatchTick);
}

// The program stopped (SIGSTOP, a starved main loop) for longer than the limit while the page
// kept answering: its answer waits unread behind the first tick after the program is back, so
// that tick must not end the page; a page that is really silent is still ended, a limit after
// the program came back.
TEST(PageWatchdog, TheProgramsOwnAbsenceIsNoHang) {
  for (bool first_answered : {true, false}) {
    SCOPED_TRACE(first_answered);
    Timeline tl;
    PageWatchdog w;
    if (first_answered) {
      ASSERT_NO_FATAL_FAILURE(start_answering(w, tl));
    } else {
      ASSERT_NO_FATAL_FAILURE(start_pinged(w, tl));
    }
    // Away from 1.5 s until 60 s, far past both limits.
    const auto back = 60000ms;
    EXPECT_EQ(w.tick(tl.at(back), false), Step::Wait);
    w.answered(w.ping_generation(), tl.at(back + 10ms));
    const Seen ping = tick_until(w, tl, back + kWatchTick, back + 3000ms);
    EXPECT_EQ(ping.step, Step::Ping);
    // Silent from here on: ended a limit after its last answer, not before.
    const Seen end = tick_until(w, tl, ping.at + kWatchTick, back + 60000ms);
    EXPECT_EQ(end.step, Step::End);
    EXPECT_LE(end.at - (back + 10ms), kPageHangLimit);
    EXPECT_GT(end.at - (back + 10ms), kPageHangLimit - 2 * kWatchTick);
  }
}

TEST(PageWatchdog, NeverEndsOnceStopped) {
  Timeline tl;
  PageWatchdog w;
  ASSERT_NO_FATAL_FAILURE(start_pinged(w, tl));
  w.stop();
  EXPECT_EQ(w.tick(tl.at(kPageHangLimit * 3), false), Step::Wait);
}

// The dialog guard, as the shell drives it: a document shown in the frame, a dialog asked for
// (with what the guard says of it), a dialog shown and answered (with the child's choice, and
// whether that choice stopped the page's dialogs).
using Verdict = DialogFlood::Verdict;
struct FloodStep {
  enum class Kind { Page, Ask, Close } kind;
  std::chrono::milliseconds at{};
  std::string uri;
  Verdict want = Verdict::Show;
  bool stop = false;
  bool stops = false;
  // A page: its file and that file's version, and whether it is one a turn wrote, shown afresh.
  std::string file = {}, version = {};
  bool written = false;
};
// A page of the work `uri` loaded in the frame, as any: a sub-page, a reload, the first one.
FloodStep page_at(std::string uri, std::string file = "index.html", std::string version = "1") {
  FloodStep s{FloodStep::Kind::Page, {}, std::move(uri)};
  s.file = std::move(file);
  s.version = std::move(version);
  return s;
}
// A page that a turn wrote, shown afresh by the app page.
FloodStep written_page(std::string uri, std::string version, std::string file = "index.html") {
  FloodStep s = page_at(std::move(uri), std::move(file), std::move(version));
  s.written = true;
  return s;
}
FloodStep ask(std::chrono::milliseconds at, Verdict want) {
  return {FloodStep::Kind::Ask, at, {}, want};
}
FloodStep answer(std::chrono::milliseconds at, bool stop = false, bool stops = false) {
  return {FloodStep::Kind::Close, at, {}, Verdict::Show, stop, stops};
}

constexpr auto kPageA = "asset://localhost/w/a/index.html?t=1";
constexpr auto kPageB = "asset://localhost/w/b/index.html?t=2";

// `rounds` dialogs, each answered `pace` after it opened, the next asked `gap` after that.
std::vector<FloodStep> rounds(int n, std::chrono::milliseconds pace, std::chrono::milliseconds gap,
                              Verdict after_first, std::chrono::milliseconds from = 0ms) {
  std::vector<FloodStep> steps;
  auto t = from;
  for (int i = 0; i < n; ++i) {
    steps.push_back(ask(t, i == 0 ? Verdict::Show : after_first));
    t += pace;
    steps.push_back(answer(t));
    t += gap;
  }
  return steps;
}

std::vector<FloodStep> join(std::initializer_list<std::vector<FloodStep>> parts) {
  std::vector<FloodStep> all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct FloodCase {
  const char* name;
  std::vector<FloodStep> steps;
};

TEST(DialogFlood, OnlyTheChildsChoiceStopsAPagesDialogs) {
  const std::vector<FloodCase> cases = {
      // A loop that asks again as soon as it is answered: every next dialog offers the way
      // out, however long it goes on, and none is answered for the child.
      {"quick loop", join({{page_at(kPageA)}, rounds(40, 300ms, 2ms, Verdict::Offer)})},
      // A guessing game answered every 2.5 s, which asks again at once (its name, a guess,
      // "wrong", a guess...): offered, never answered for the child.
      {"child-paced game", join({{page_at(kPageA)}, rounds(12, 2500ms, 5ms, Verdict::Offer)})},
      // The quick gap runs from the close: a child slower than it over each dialog of a loop is
      // still offered the way out.
      {"slow answers",
       join({{page_at(kPageA)}, rounds(6, kDialogQuick + 500ms, 5ms, Verdict::Offer)})},
      // A loop on a timer that fires a while after each close is offered it too.
      {"loop on a slow timer",
       join({{page_at(kPageA)}, rounds(8, 400ms, kDialogQuick - 100ms, Verdict::Offer)})},
      // Dialogs that come back later than kDialogQuick after the last one closed are shown as
      // they are.
      {"spread out", join({{page_at(kPageA)}, rounds(6, 800ms, kDialogQuick, Verdict::Show)})},
      {"just within the quick gap",
       {page_at(kPageA), ask(0ms, Verdict::Show), answer(100ms),
        ask(100ms + kDialogQuick - 1ms, Verdict::Offer), answer(5000ms),
        ask(5000ms + kDialogQuick, Verdict::Show)}},
      // The child ticks the way out: the page's later dialogs are answered at once, for as long
      // as it is shown, even when it loads itself again.
      {"child's choice",
       join({{page_at(kPageA)},
             rounds(3, 300ms, 2ms, Verdict::Offer),
             {ask(1000ms, Verdict::Offer), answer(1400ms, true, true), ask(1401ms, Verdict::Answer),
              ask(1402ms, Verdict::Answer), ask(90000ms, Verdict::Answer), page_at(kPageA),
              ask(90001ms, Verdict::Answer)}})},
      // An offer the child passes over changes nothing.
      {"offer passed over",
       {page_at(kPageA), ask(0ms, Verdict::Show), answer(300ms), ask(301ms, Verdict::Offer),
        answer(600ms, false, false), ask(601ms, Verdict::Offer), answer(900ms)}},
      // Another page on the stage lets dialogs show again; one that comes right after the last
      // close is still offered the way out, so a page that keeps loading another between its
      // dialogs cannot hide it.
      {"another page",
       {page_at(kPageA), ask(0ms, Verdict::Show), answer(300ms), ask(301ms, Verdict::Offer),
        answer(600ms, true, true), ask(601ms, Verdict::Answer), page_at(kPageB),
        ask(602ms, Verdict::Offer), answer(5000ms), ask(9000ms, Verdict::Show), answer(9500ms),
        page_at(kPageA), ask(9501ms, Verdict::Offer)}},
      // A choice made in a dialog of a page that is no longer shown stops nothing.
      {"choice of a page gone",
       {page_at(kPageA), ask(0ms, Verdict::Show), answer(300ms), ask(301ms, Verdict::Offer),
        page_at(kPageB), answer(600ms, true, false), ask(5000ms, Verdict::Show)}},
      // The page a turn rewrote ends the child's choice, whatever loaded before it (sub-pages,
      // the page as it was, shown afresh when the edit was announced); the rewritten page is
      // watched as any, and its own choice holds as any.
      {"a turn rewrites the work",
       join({{page_at(kPageA)},
             rounds(2, 300ms, 2ms, Verdict::Offer),
             {ask(700ms, Verdict::Offer), answer(800ms, true, true), ask(801ms, Verdict::Answer),
              page_at(kPageA, "sub.html"), ask(802ms, Verdict::Answer), written_page(kPageA, "1"),
              ask(803ms, Verdict::Answer), written_page(kPageA, "2"), ask(804ms, Verdict::Offer),
              answer(900ms), ask(9000ms, Verdict::Show), answer(9100ms),
              ask(9101ms, Verdict::Offer), answer(9200ms, true, true), ask(9201ms, Verdict::Answer),
              page_at(kPageA, "index.html", "2"), ask(9202ms, Verdict::Answer),
              written_page(kPageA, "2"), ask(9203ms, Verdict::Answer)}})},
      // A page of the work the frame never had, written by a turn, is no page that looped.
      {"a turn writes another page of the work",
       {page_at(kPageA), ask(0ms, Verdict::Show), answer(300ms), ask(301ms, Verdict::Offer),
        answer(400ms, true, true), ask(401ms, Verdict::Answer),
        written_page(kPageA, "1", "level2/index.html"), ask(402ms, Verdict::Offer)}},
      {"choice of the page before the rewrite",
       {page_at(kPageA), ask(0ms, Verdict::Show), answer(300ms), ask(301ms, Verdict::Offer),
        written_page(kPageA, "2"), answer(600ms, true, false), ask(601ms, Verdict::Offer)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline tl;
    DialogFlood f;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const FloodStep& s = c.steps[i];
      switch (s.kind) {
      case FloodStep::Kind::Page:
        f.page_shown(s.uri, s.file, s.version, s.written);
        break;
      case FloodStep::Kind::Ask:
        EXPECT_EQ(f.on_dialog(tl.at(s.at)), s.want) << "step " << i << " at " << s.at.count();
        break;
      case FloodStep::Kind::Close:
        EXPECT_EQ(f.closed(tl.at(s.at), s.stop), s.stops) << "step " << i;
        break;
      }
    }
  }
}

} // namespace
} // namespace pebblix::shell
