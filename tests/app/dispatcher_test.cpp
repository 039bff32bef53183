/*
 * Exercises the path from a command name and JSON payload to one JSON answer: reading arguments,
 * looking up the table, running the body on the right lane and answering failures. Most tests
 * build a small table of probe commands, hand it to a Dispatcher and send calls either through
 * `call`, which blocks for the answer, or through `invoke`, whose callback delivers it. Ordering
 * is proved with promises that hold a body back until the test releases it, so a lane that wrongly
 * waits shows up as a missing answer. The storage lane probes share static state in HeldLane,
 * which a test sets before its first call. Several tests put the dispatcher in an inner scope
 * because its destructor, which stops and joins the running commands, is part of what they check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/command_binding.hpp"
#include "app/window_hooks.hpp"
#include "works/export.hpp"
#include "works/stuck_works.hpp"

namespace pebblix::app {
namespace {
using test::call;

// Every reader against the values the front end can send.
TEST(ArgReader, ReadsAndRejectsLikeTheFrontEndExpects) {
  // The two large numbers sit on the integer limits: `big` is 2^64 - 1, the largest u64, and
  // `over` is 2^63, one more than the largest i64. The first must be read as u64, the second
  // refused as i64.
  Json p = Json::parse(R"({
    "s": "text", "n": 5, "neg": -1, "big": 18446744073709551615, "over": 9223372036854775808,
    "f": 1.5, "t": true, "nul": null, "arr": [["user","hi"], {"role":"assistant","content":"yo","ts":1}],
    "bad1": [["user"]], "bad3": [["a","b","c"]], "badobj": [{"role":"user"}], "badtype": [5]
  })");
  ArgReader a("cmd", p);
  // Reduces a reader's result to its error text. A success becomes "<ok>", so a reader that
  // wrongly accepts a value fails the comparison instead of reading an error that isn't there.
  auto err = [](auto r) {
    return r.has_value() ? std::string("<ok>") : r.error().template get<std::string>();
  };
  const std::string pre = "invalid args ";

  EXPECT_EQ(a.text("s").value(), "text");
  EXPECT_EQ(err(a.text("n")),
            pre + "`n` for command `cmd`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(err(a.text("missing")),
            pre + "`missing` for command `cmd`: command cmd missing required key missing");
  EXPECT_EQ(err(a.text("nul")),
            pre + "`nul` for command `cmd`: command cmd missing required key nul");
  // For an optional argument null and a missing key both mean absent, while a value of the wrong
  // type is still an error. The required reader above reports both null and missing as a missing
  // key.
  EXPECT_EQ(a.opt_text("nul").value(), std::nullopt);
  EXPECT_EQ(a.opt_text("missing").value(), std::nullopt);
  EXPECT_EQ(err(a.opt_text("t")),
            pre + "`t` for command `cmd`: invalid type: boolean `true`, expected a string");

  // The sign and the fraction are refused with different words: -1 is an integer out of range
  // (invalid value), 1.5 is not an integer at all (invalid type).
  EXPECT_EQ(a.u64("big").value(), 18446744073709551615ull);
  EXPECT_EQ(err(a.u64("neg")),
            pre + "`neg` for command `cmd`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(err(a.u64("f")),
            pre + "`f` for command `cmd`: invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(err(a.u64("s")),
            pre + "`s` for command `cmd`: invalid type: string \"text\", expected u64");
  EXPECT_EQ(a.i64("neg").value(), -1);
  EXPECT_EQ(
      err(a.i64("over")),
      pre + "`over` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(err(a.i64("f")),
            pre + "`f` for command `cmd`: invalid type: floating point `1.5`, expected i64");

  EXPECT_EQ(a.opt_bool("t").value(), true);
  EXPECT_EQ(a.opt_bool("nul").value(), std::nullopt);
  EXPECT_EQ(err(a.opt_bool("n")),
            pre + "`n` for command `cmd`: invalid type: integer `5`, expected a boolean");

  // A turn may come as a [role, content] pair or as an object, and both forms can be mixed in one
  // list. The object's extra `ts` key is dropped.
  auto turns = a.opt_turns("arr").value();
  ASSERT_TRUE(turns);
  EXPECT_EQ(*turns, (std::vector<ChatTurn>{{"user", "hi"}, {"assistant", "yo"}}));
  EXPECT_EQ(a.opt_turns("nul").value(), std::nullopt);
  EXPECT_EQ(
      err(a.opt_turns("bad1")),
      pre + "`bad1` for command `cmd`: invalid length 1, expected struct ChatTurn with 2 elements");
  EXPECT_EQ(err(a.opt_turns("bad3")),
            pre + "`bad3` for command `cmd`: invalid length 3, expected fewer elements in array");
  EXPECT_EQ(err(a.opt_turns("badobj")),
            pre + "`badobj` for command `cmd`: missing field `content`");
  EXPECT_EQ(err(a.opt_turns("badtype")),
            pre +
                "`badtype` for command `cmd`: invalid type: integer `5`, expected struct ChatTurn");
  EXPECT_EQ(err(a.opt_turns("s")),
            pre + "`s` for command `cmd`: invalid type: string \"text\", expected a sequence");
}

TEST(CommandTable, HasTheThirtyEightCommandsWithTheirKinds) {
  const auto& table = command_table();
  // Collecting the names in a set exposes duplicates: two rows with one name would leave the table
  // at 38 but the set at 37.
  std::set<std::string_view> names, async;
  for (const auto& c : table) {
    names.insert(c.name);
    if (c.kind == CommandKind::Async)
      async.insert(c.name);
  }
  EXPECT_EQ(table.size(), 38u);
  EXPECT_EQ(names.size(), 38u);
  // The whole set is compared, so moving a command to or from Async fails here until this list is
  // changed with it.
  EXPECT_EQ(async, (std::set<std::string_view>{"ask_xiaomu", "ask_pebblix", "cancel_xiaomu",
                                               "force_close", "new_project", "reset_dw_session",
                                               "clear_all_works", "run_dream_consolidation"}));
}

class DispatcherTest : public ::testing::Test {
protected:
  // Held by the fixture so that they outlive the dispatcher, which is a local of each test body,
  // and can be inspected after a command has run.
  test::RecordingEvents events;
  test::RecordingWindow window;
};

// The real table: argument errors are answered before any body runs.
TEST_F(DispatcherTest, RealTableAnswersArgumentErrorsAndUnknownNames) {
  Dispatcher d(test::make_state(), events, window);
  struct Case {
    std::string name;
    const char* payload;
    bool handled;
    // Null goes with the rows whose name is not in the table: those are not handled, so there is
    // no answer text to compare.
    const char* error; // the answered error text; null: not checked
  } cases[] = {
      {"load_history_page", R"({"offset":-1,"limit":5})", true,
       "invalid args `offset` for command `load_history_page`: invalid value: integer `-1`, "
       "expected u64"},
      {"kid_kv_set", R"({"projectDir":"/x","key":"k"})", true,
       "invalid args `value` for command `kid_kv_set`: command kid_kv_set missing required key "
       "value"},
      {"ask_xiaomu", R"({})", true,
       "invalid args `prompt` for command `ask_xiaomu`: command ask_xiaomu missing required key "
       "prompt"},
      {"ask_xiaomu", R"({"prompt":"p","history":[["user"]]})", true,
       "invalid args `history` for command `ask_xiaomu`: invalid length 1, expected struct "
       "ChatTurn with 2 elements"},
      {"write_debug_log", R"({"context":"c","prompt":5,"raw":"r"})", true,
       "invalid args `prompt` for command `write_debug_log`: invalid type: integer `5`, expected a "
       "string"},
      {"Load_works", "{}", false, nullptr},
      {"load_works ", "{}", false, nullptr},
      {"no_such_command", "{}", false, nullptr},
  };
  // Names must match exactly: the capital L in `Load_works` and the trailing space in `load_works
  // ` are each enough to leave the call unhandled.
  for (const auto& c : cases) {
    auto a = call(d, c.name, Json::parse(c.payload));
    EXPECT_EQ(a.handled, c.handled) << c.name;
    if (c.error) {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(a.value, Json(c.error)) << c.name;
    }
  }
}

TEST_F(DispatcherTest, ExtraKeysAreIgnoredAndOptionalNullsAreAbsent) {
  std::vector<Json> seen;
  std::mutex m;
  // The probe reports back what its readers saw, so the test can tell apart what was sent and what
  // the body received.
  std::vector<Command> table{
      {"probe", CommandKind::AtOnce, [&](CommandContext& c) -> Answer {
         ArgReader a(c.command, c.payload);
         auto path = a.opt_text("path");
         auto id = a.i64("workId");
         if (!path || !id)
           return std::unexpected(Json("bad"));
         // The body runs on a thread of the dispatcher, not on the test's, so the shared list is
         // guarded.
         std::lock_guard l(m);
         // An absent path is recorded as null. The payload with `"path":null` and the one without
         // the key must therefore give entries of the same shape.
         seen.push_back(
             Json{{"id", *id}, {"path", path->has_value() ? Json(**path) : Json(nullptr)}});
         return Json(true);
       }}};
  Dispatcher d(test::make_state(), events, window, table);
  EXPECT_TRUE(call(d, "probe", Json::parse(R"({"workId":1,"path":null,"extra":[1,2]})")).ok);
  EXPECT_TRUE(call(d, "probe", Json::parse(R"({"workId":2})")).ok);
  EXPECT_TRUE(call(d, "probe", Json::parse(R"({"workId":3,"path":"/p","Path":"x"})")).ok);
  // The third entry keeps "/p" although the payload also had `Path`: keys are case sensitive, and
  // the other spelling counts as an ignored extra.
  EXPECT_EQ(Json(seen),
            Json::parse(R"([{"id":1,"path":null},{"id":2,"path":null},{"id":3,"path":"/p"}])"));
}

TEST_F(DispatcherTest, AThrowingBodyIsAnsweredOnceWithAnError) {
  std::atomic<int> answers{0};
  // Three ways to fail: a standard exception, a thrown int that a handler for std::exception would
  // not catch, and a body that returns normally but whose byte 0xff is not valid UTF-8, so the
  // answer cannot be written as JSON text.
  std::vector<Command> table{
      {"boom", CommandKind::AtOnce,
       [](CommandContext&) -> Answer { throw std::runtime_error("kaput"); }},
      {"boom_async", CommandKind::Async, [](CommandContext&) -> Answer { throw 42; }},
      {"bad_utf8", CommandKind::AtOnce,
       [](CommandContext&) -> Answer { return Json(std::string("\xff")); }},
      {"fine", CommandKind::AtOnce, [](CommandContext&) -> Answer { return Json("ok"); }}};
  Dispatcher d(test::make_state(), events, window, table);
  for (const char* name : {"boom", "boom_async", "bad_utf8"}) {
    auto a = call(d, name, Json::object());
    ASSERT_TRUE(a.handled);
    EXPECT_FALSE(a.ok) << name;
    ASSERT_TRUE(a.value.is_object()) << a.value.dump();
    EXPECT_TRUE(a.value.contains("DbOp")) << a.value.dump();
  }
  // The exception's own message has to survive into the answer, not just the fact that something
  // failed.
  EXPECT_NE(call(d, "boom", Json::object()).value["DbOp"].get<std::string>().find("kaput"),
            std::string::npos);
  // Uses `invoke` directly to count callbacks. Both this command and `fine` are AtOnce and run in
  // order, so once `fine` is answered this one's callback has run and the count can be read
  // without waiting.
  ASSERT_TRUE(d.invoke("boom", Json::object(), [&](bool, std::string) { ++answers; }));
  // the serial worker survives and goes on answering, after the one answer of the throwing body
  auto a = call(d, "fine", Json::object());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, "ok");
  EXPECT_EQ(answers.load(), 1);
}

TEST_F(DispatcherTest, AtOnceRunInOrderWhileAsyncNeverWaitsBehindThem) {
  std::mutex m;
  std::vector<int> order;
  std::promise<void> release;
  // Shared so that the body can keep its own copy: the commands are copied out of an initializer
  // list, and a plain future cannot be copied.
  auto released = release.get_future().share();
  std::vector<Command> table{
      {"slow", CommandKind::AtOnce,
       [&, released](CommandContext& c) -> Answer {
         // The first call blocks here and the four behind it stay queued, until the test sets the
         // promise.
         released.wait();
         std::lock_guard l(m);
         order.push_back(c.payload["i"].get<int>());
         return Json(nullptr);
       }},
      {"quick_async", CommandKind::Async, [](CommandContext&) -> Answer { return Json("async"); }}};
  Dispatcher d(test::make_state(), events, window, table);
  std::vector<std::future<void>> done;
  std::atomic<int> answered{0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(d.invoke("slow", Json{{"i", i}}, [&](bool, std::string) { ++answered; }));
  // the at-once queue is blocked, an async command still answers
  auto a = call(d, "quick_async", Json::object());
  EXPECT_TRUE(a.ok);
  // Still zero because no body can get past its wait before the release below. The async answer
  // above therefore came while all five were pending.
  EXPECT_EQ(answered.load(), 0);
  release.set_value();
  // Polls for at most 500 x 10 ms, about five seconds, so a lost answer fails the check below
  // instead of hanging the test.
  for (int i = 0; i < 500 && answered.load() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answered.load(), 5);
  // Each body records its number before it answers, so with five answers in, the list is complete.
  // Any overtaking would show as a different sequence.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A storage lane whose batches wait for the test's word and echo each call's "i".
struct HeldLane {
  // The state is static because the lane takes held_batch as a plain function, which can capture
  // nothing. Assign `release` before the first call on the lane: waiting on a shared_future
  // without a state is undefined.
  static inline std::shared_future<void> release;
  static inline std::mutex m;
  static inline std::vector<std::vector<int>> batches;
};
std::vector<Answer> held_batch(std::vector<CommandContext>& calls) {
  // Waits once for the whole batch, not per call, so calls that arrive meanwhile have to queue for
  // a later batch.
  HeldLane::release.wait();
  std::vector<Answer> out;
  std::vector<int> seen;
  // Answers are matched to calls by position, so exactly one is pushed per call, in order. Calls
  // with i = 1 and 2 give the answers 1 and 2 and the recorded batch {1, 2}.
  for (auto& c : calls) {
    seen.push_back(c.payload["i"].get<int>());
    out.push_back(Json(c.payload["i"]));
  }
  std::lock_guard l(HeldLane::m);
  HeldLane::batches.push_back(seen);
  return out;
}

TEST_F(DispatcherTest, AtOnceCommandsNeverWaitBehindTheStorageLane) {
  std::promise<void> release;
  HeldLane::release = release.get_future().share();
  // A storage command has no body of its own; the null is replaced by a batch function that
  // receives several calls at once.
  std::vector<Command> table{
      Command{"save", CommandKind::AtOnce, nullptr}.on_storage_lane(&held_batch),
      {"quick", CommandKind::AtOnce, [](CommandContext&) -> Answer { return Json("quick"); }}};
  Dispatcher d(test::make_state(), events, window, table);
  std::mutex m;
  std::vector<std::string> answers; // in the order they came
  // A failed answer gets a leading "!", so it can't pass for a good one in the comparison at the
  // end.
  auto record = [&](bool ok, std::string json) {
    std::lock_guard l(m);
    answers.push_back((ok ? "" : "!") + json);
  };
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(d.invoke("save", Json{{"i", i}}, record));
  ASSERT_TRUE(d.invoke("quick", Json::object(), record));
  // Waits up to 30 seconds for the first answer while the lane is still held. The inner block
  // drops the lock before the sleep; otherwise `record` would be kept out most of the time.
  for (int spin = 0; spin < 3000; ++spin) {
    {
      std::lock_guard l(m);
      if (!answers.empty())
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Released only after that wait. If `quick` had been queued behind the saves, nothing would have
  // been answered yet and it could not come first in the list.
  release.set_value();
  for (int spin = 0; spin < 3000; ++spin) {
    {
      std::lock_guard l(m);
      if (answers.size() >= 6)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard l(m);
  // The answers are JSON text, so the string keeps its quotes while the numbers are bare.
  EXPECT_EQ(answers, (std::vector<std::string>{R"("quick")", "0", "1", "2", "3", "4"}));
  // what waited while the first batch ran was taken together, in delivery order
  std::lock_guard h(HeldLane::m);
  // How the five calls split depends on timing: {0} then {1,2,3,4} is as good as {0,1} then
  // {2,3,4}. The batches are therefore joined before the order is checked, and only their number
  // is bounded.
  std::vector<int> all;
  for (const auto& b : HeldLane::batches)
    all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_LE(HeldLane::batches.size(), 2u);
}

// The exception leaves no per-call results, so the dispatcher has to turn one throw into an error
// for each call of the batch.
std::vector<Answer> throwing_batch(std::vector<CommandContext>&) {
  throw std::runtime_error("lane kaput");
}
// Returns fewer answers than it was given calls. Without a check of the count, those callers would
// wait forever.
std::vector<Answer> short_batch(std::vector<CommandContext>&) {
  return {};
}

TEST_F(DispatcherTest, AStorageBatchThatFailsAnswersEachCallOnceWithAnError) {
  std::vector<Command> table{
      Command{"boom", CommandKind::AtOnce, nullptr}.on_storage_lane(&throwing_batch),
      Command{"mute", CommandKind::AtOnce, nullptr}.on_storage_lane(&short_batch),
      Command{"echo", CommandKind::AtOnce, nullptr}.on_storage_lane(&held_batch)};
  // The promise is fulfilled up front, so held_batch passes its wait at once and serves as a plain
  // echo here.
  std::promise<void> now;
  now.set_value();
  HeldLane::release = now.get_future().share();
  Dispatcher d(test::make_state(), events, window, table);
  std::atomic<int> answers{0};
  // Three rounds of two names make six counted callbacks. The separate `call`s below do not touch
  // the counter, hence the 6 at the end.
  for (int i = 0; i < 3; ++i)
    for (const char* name : {"boom", "mute"})
      ASSERT_TRUE(d.invoke(name, Json::object(), [&](bool, std::string) { ++answers; }));
  auto boom = call(d, "boom", Json::object());
  EXPECT_FALSE(boom.ok);
  EXPECT_NE(boom.value["DbOp"].get<std::string>().find("lane kaput"), std::string::npos);
  auto mute = call(d, "mute", Json::object());
  EXPECT_FALSE(mute.ok);
  EXPECT_TRUE(mute.value.contains("DbOp")) << mute.value.dump();
  // the lane goes on, after the one answer of each failed call
  auto echo = call(d, "echo", Json{{"i", 7}});
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.value, 7);
  EXPECT_EQ(answers.load(), 6);
}

TEST_F(DispatcherTest, ForceCloseSetsTheFlagAndDestroysTheWindow) {
  Dispatcher d(test::make_state(), events, window);
  // The flag lives outside the fixture. Checking that it starts false ties the later true to this
  // command.
  EXPECT_FALSE(force_close_flag.load());
  auto a = call(d, "force_close", Json::object());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  EXPECT_TRUE(force_close_flag.load());
  EXPECT_EQ(window.destroys.load(), 1);
}

TEST_F(DispatcherTest, DebugLogCommandsGoThroughTheTable) {
  Dispatcher d(test::make_state(), events, window);
  // Nothing has been logged in this state yet, so the read must fail, with an error that names the
  // failed read rather than an empty text.
  auto missing = call(d, "read_debug_log", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value["DbOp"].get<std::string>().starts_with("读 "));
  EXPECT_TRUE(
      call(d, "write_debug_log", Json{{"context", "ask_xiaomu"}, {"prompt", "p"}, {"raw", "r"}})
          .ok);
  // The entry is one `name: value` line per field, closed by a blank line that separates it from
  // the next.
  auto read = call(d, "read_debug_log", Json::object());
  ASSERT_TRUE(read.ok);
  EXPECT_NE(read.value.get<std::string>().find("context: ask_xiaomu\nprompt: p\nraw: r\n\n"),
            std::string::npos);
}

// Waits on the stop token's own callback.
void wait_for_stop(std::stop_token stop) {
  // If stop was already requested, the callback runs inside its constructor and the wait returns
  // at once. The promise is declared first so that it is destroyed last: the callback's destructor
  // waits for a callback still running on another thread, so set_value can't hit a dead promise.
  std::promise<void> stopped;
  std::stop_callback cb(stop, [&] { stopped.set_value(); });
  stopped.get_future().wait();
}

TEST_F(DispatcherTest, EveryKindOfCommandIsAnsweredExactlyOnce) {
  const std::vector<std::string> names = {"at_once", "async", "throwing_async", "stored"};
  // Sized once and never grown, since atomics can't be moved. Slot i counts the answers for
  // names[i].
  std::vector<std::atomic<int>> answers(names.size());
  std::promise<void> now;
  now.set_value();
  HeldLane::release = now.get_future().share();
  {
    std::vector<Command> table{
        Command{"stored", CommandKind::AtOnce, nullptr}.on_storage_lane(&held_batch),
        {"at_once", CommandKind::AtOnce, [](CommandContext&) -> Answer { return Json(1); }},
        {"async", CommandKind::Async, [](CommandContext&) -> Answer { return Json(2); }},
        {"throwing_async", CommandKind::Async,
         [](CommandContext&) -> Answer { throw std::runtime_error("x"); }}};
    Dispatcher d(test::make_state(), events, window, table);
    // `i` is captured by value because the callback may run after the loop has moved on; `answers`
    // is declared outside the block and outlives the dispatcher.
    for (size_t i = 0; i < names.size(); ++i)
      ASSERT_TRUE(
          d.invoke(names[i], Json{{"i", 0}}, [&answers, i](bool, std::string) { ++answers[i]; }));
    // Waits for at least one answer each, not exactly one. A double answer thus ends the wait too
    // and is caught by the exact check after the dispatcher is gone.
    for (int spin = 0; spin < 3000; ++spin) {
      bool all = true;
      for (auto& a : answers)
        all = all && a.load() > 0;
      if (all)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } // the dispatcher has joined every task: no late second answer can still come
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(answers[i].load(), 1) << names[i];
}

TEST_F(DispatcherTest, ASecondOneAtATimeCommandIsAnsweredSkipBeforeItsBodyRuns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> bodies{0};
  // The same object serves as the busy answer and, further down, as the sign that the slot is
  // still taken.
  const Json skip{{"status", "skip"}, {"reason", "另一个做梦正在进行, 跳过"}};
  std::vector<Command> table{Command{
      "dream", CommandKind::Async, [&, released](CommandContext&) -> Answer {
        ++bodies;
        released.wait();
        return Json("dreamt");
      }}.one_at_a_time(skip)};
  Dispatcher d(test::make_state(), events, window, table);
  std::promise<std::string> first;
  ASSERT_TRUE(d.invoke("dream", Json::object(),
                       [&](bool, std::string json) { first.set_value(std::move(json)); }));
  // Once the count is 1, the first body is certainly running and held at its wait, so the second
  // call must find the command busy.
  while (bodies.load() == 0)
    std::this_thread::yield();
  auto second = call(d, "dream", Json::object());
  EXPECT_TRUE(second.ok);
  // Comparing the text rather than the value also pins the order of the keys, status before
  // reason.
  EXPECT_EQ(second.value.dump(), R"({"status":"skip","reason":"另一个做梦正在进行, 跳过"})");
  release.set_value();
  EXPECT_EQ(first.get_future().get(), R"("dreamt")");
  // Still one: the skipped call was answered without entering the body.
  EXPECT_EQ(bodies.load(), 1);
  // once the first task has ended (just after its answer), the next one runs again
  Json again = skip;
  // A skip here only means that the first task has not quite ended, so the call is repeated, up to
  // 1000 times. The release is already set, so a body that does run returns at once.
  for (int i = 0; i < 1000 && again == skip; ++i)
    again = call(d, "dream", Json::object()).value;
  EXPECT_EQ(again, "dreamt");
}

TEST(CommandTable, TheDreamRunsOneAtATimeAndAnswersSkip) {
  for (const auto& c : command_table()) {
    if (c.name != "run_dream_consolidation") {
      // A busy answer on another command would make its overlapping calls be skipped instead of
      // run, so none may carry one.
      EXPECT_FALSE(c.busy_answer) << c.name;
      continue;
    }
    ASSERT_TRUE(c.busy_answer);
    EXPECT_EQ(c.busy_answer->dump(), R"({"status":"skip","reason":"另一个做梦正在进行, 跳过"})");
  }
}

TEST_F(DispatcherTest, DestroyingTheDispatcherStopsTheRunningCommands) {
  std::promise<void> started;
  std::atomic<bool> stopped{false};
  size_t overruns = 0;
  {
    std::vector<Command> table{{"waits", CommandKind::Async, [&](CommandContext& c) -> Answer {
                                  // Tells the test that the body is running. Without this the
                                  // dispatcher could be destroyed before there was a running
                                  // command to stop.
                                  started.set_value();
                                  wait_for_stop(c.stop);
                                  stopped = true;
                                  return Json(nullptr);
                                }}};
    // The last two arguments are the time allowed for tasks to end and the function that is handed
    // the threads which overran it. The body ends as soon as it is stopped, so nothing should be
    // handed over.
    Dispatcher d(test::make_state(), events, window, table, std::chrono::seconds(2),
                 [&](std::vector<std::jthread> s) { overruns += s.size(); });
    ASSERT_TRUE(d.invoke("waits", Json::object(), [](bool, std::string) {}));
    started.get_future().wait();
  }
  // Set only after the wait on the token has returned, so true here means that the stop reached
  // the body and that it ran on to its end.
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(overruns, 0u);
}

TEST(CommandTable, TheShareCardRunsAtOnceOnALaneOfItsOwn) {
  std::vector<std::string_view> own;
  // `own_lane` must go with AtOnce and without a batch function, so the card is neither an Async
  // command nor part of the storage lane.
  for (const auto& c : command_table())
    if (c.own_lane) {
      own.push_back(c.name);
      EXPECT_EQ(c.kind, CommandKind::AtOnce);
      EXPECT_EQ(c.batch, nullptr);
    }
  EXPECT_EQ(own, std::vector<std::string_view>{"make_share_card"});
}

// A screenshot that never comes back until it is stopped.
struct HangingCards : works::CardRenderer {
  std::promise<void> started;
  std::atomic<int> calls{0};
  std::atomic<bool> stopped{false};
  std::expected<std::string, std::string> work_shot(const std::filesystem::path&, int, int,
                                                    std::chrono::milliseconds,
                                                    std::stop_token stop) override {
    // Only the first call signals: two cards are requested in the test, and setting a promise
    // twice throws.
    if (calls++ == 0)
      started.set_value();
    wait_for_stop(stop);
    stopped = true;
    return std::unexpected(std::string("已取消"));
  }
  std::expected<std::string, std::string>
  card_shot(const std::string&, int, int, std::chrono::milliseconds, std::stop_token) override {
    // Has a text of its own, so an answer built from it would not match the errors expected below.
    return std::unexpected(std::string("unreached"));
  }
};

TEST_F(DispatcherTest, AHungShareCardHoldsBackNoOtherCommandAndEndsWithTheProgram) {
  HangingCards cards;
  Services services = test::test_services();
  services.share_cards = &cards;
  // Taken before `services` is moved into the state. Inside that constructor call the order of the
  // arguments is unspecified, and the paths could already be gone.
  const auto db = state_db_path(services.paths).value();
  const std::filesystem::path work = services.paths.works_root / "hangs";
  test::write_text(work / "index.html", "<html>for (;;) {}</html>");
  AppState state(test::test_relay(), std::move(services), store::StateStore::open(db).value(),
                 turn::SavedSummary{});
  // A lane that outlives its bound still holds the state and the cards: it is joined first.
  std::vector<std::jthread> stragglers;
  // Declared outside the block because both cards are answered only while the dispatcher is being
  // destroyed.
  std::promise<std::pair<bool, std::string>> card;
  std::future<test::Answered> second;
  size_t overruns = 0;
  {
    Dispatcher d(state, events, window, command_table(), std::chrono::seconds(2),
                 [&](std::vector<std::jthread> s) {
                   overruns += s.size();
                   // The threads are moved out, not dropped: destroying a jthread joins it, which
                   // would block right here on the one that overran.
                   std::ranges::move(s, std::back_inserter(stragglers));
                 });
    ASSERT_TRUE(d.invoke("make_share_card", {{"projectDir", work.string()}, {"title", "t"}},
                         [&](bool ok, std::string json) {
                           card.set_value({ok, json});
                         }));
    // From here on the card lane is known to be stuck in the screenshot, so the calls below are
    // really tested against a hung lane.
    cards.started.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    auto works = call(d, "load_works", Json::object());
    auto page = call(d, "read_project_index", {{"projectDir", work.string()}});
    // Runs on its own thread because `call` blocks until the answer, which this card gets only
    // once the dispatcher shuts down.
    second = std::async(std::launch::async, [&] {
      return call(d, "make_share_card", {{"projectDir", work.string()}, {"title", "t"}});
    });
    EXPECT_TRUE(works.ok);
    // The one work listed is the `hangs` folder written above.
    EXPECT_EQ(works.value.size(), 1u);
    EXPECT_TRUE(page.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // A second card waits its turn on the card lane, behind the hung one.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  }
  // Closing the program stopped the screenshot; the card is answered with its reason.
  EXPECT_TRUE(cards.stopped.load());
  EXPECT_EQ(overruns, 0u);
  auto [ok, json] = card.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(Json::parse(json), Json({{"DbOp", "chrome 拍项目截图失败: 已取消"}}));
  // The one queued behind it still ran, already stopped.
  auto next = second.get();
  EXPECT_FALSE(next.ok);
  EXPECT_EQ(next.value, Json({{"DbOp", "chrome 拍项目截图失败: 已取消"}}));
  EXPECT_EQ(cards.calls.load(), 2);
}

AppResult<std::string> bound_probe(CommandContext& c, const std::string& a,
                                   std::optional<std::string> b, std::stop_token stop, int64_t n) {
  // An absent `b` prints as "-", and the suffix appears only if the token is tied to a stop
  // source, which shows that the body got a live token.
  return std::string(c.command) + ":" + a + "," + b.value_or("-") + "," + std::to_string(n) +
         (stop.stop_possible() ? ",stoppable" : "");
}

TEST_F(DispatcherTest, ABoundFunctionReadsItsParametersByTypeInOrder) {
  // The keys belong to the parameters read from the payload, in order. The context and the stop
  // token are supplied by the binding and take no key, so `n` is the third key although it is the
  // fifth parameter.
  std::vector<Command> table{async<&bound_probe>("probe", "a", "b", "n")};
  Dispatcher d(test::make_state(), events, window, table);
  struct Case {
    const char* payload;
    bool ok;
    const char* value; // the answer, or the argument-error text
  } cases[] = {
      {R"({"a":"x","n":3})", true, "probe:x,-,3,stoppable"},
      {R"({"a":"x","b":"y","n":-4,"z":1})", true, "probe:x,y,-4,stoppable"},
      // the first bad parameter in order is the one reported
      {R"({"a":"x","b":5,"n":"q"})", false,
       "invalid args `b` for command `probe`: invalid type: integer `5`, expected a string"},
      {R"({"b":"y"})", false,
       "invalid args `a` for command `probe`: command probe missing required key a"},
      {R"({"a":"x","n":1.5})", false,
       "invalid args `n` for command `probe`: invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    auto a = call(d, "probe", Json::parse(c.payload));
    EXPECT_EQ(a.ok, c.ok) << c.payload;
    // A returned string and an argument error are both answered as a JSON string, so one column
    // serves both outcomes.
    EXPECT_EQ(a.value, Json(c.value)) << c.payload;
  }
}

// A lost page: the turn in flight ends through the stop button's own command (here a turn that
// ends only by it), before the work is marked and the page comes back naming it.
TEST_F(DispatcherTest, ARecoveryEndsTheTurnByCancelXiaomuBeforeThePageComesBack) {
  std::atomic<bool> cancelled{false}, turn_ended{false};
  std::promise<void> turn_started;
  std::vector<Command> table{{"cancel_xiaomu", CommandKind::Async,
                              [&](CommandContext&) -> Answer {
                                cancelled = true;
                                return Json(true);
                              }},
                             {"ask_xiaomu", CommandKind::Async, [&](CommandContext&) -> Answer {
                                turn_started.set_value();
                                while (!cancelled)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                turn_ended = true;
                                return Json(nullptr);
                              }}};
  AppState& state = test::make_state();
  Dispatcher d(state, events, window, table);
  ASSERT_TRUE(d.invoke("ask_xiaomu", Json::object(), [](bool, std::string) {}));
  // The turn must be in flight before the page is reported stuck, or there would be nothing to
  // cancel.
  turn_started.get_future().wait();

  const auto work = test::current_home().home() / "Pebblix" / "spin";
  test::write_text(work / "index.html", "<p>spin</p>");
  // Carries the folder together with `turn_ended` as it stood when the callback ran. Reading the
  // flag later from the test could miss a page that came back too early.
  std::promise<std::pair<std::string, bool>> resumed;
  on_work_stuck(state, d, events,
                shell::StuckWork{shell::StuckWork::Kind::Hung, work / "index.html"},
                [&](std::string folder) {
                  resumed.set_value({folder, turn_ended.load()});
                });
  auto [folder, ended_first] = resumed.get_future().get();
  EXPECT_TRUE(ended_first);
  // The report names index.html but the answer names its folder, in canonical form, so the
  // expected path must be resolved the same way in case the home lies behind a symlink.
  EXPECT_EQ(folder, std::filesystem::canonical(work).string());
  auto marks = state.stuck_works.marks().marks;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].folder, std::filesystem::canonical(work));
}

} // namespace
} // namespace pebblix::app
