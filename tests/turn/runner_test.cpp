#include "turn/dw_tui/runner.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/text.hpp"
#include "support/resident_memory.hpp"
#include "turn/reply_stream.hpp"

namespace pebblix::turn::dw_tui {
namespace {

using test::AgentCase;
using test::FakeAgent;
using Steps = Json;

std::string env_of(const Json& record, const std::string& name, int* count = nullptr) {
  std::string value;
  int n = 0;
  for (const auto& e : record["env"]) {
    const std::string s = e.get<std::string>();
    if (s.rfind(name + "=", 0) == 0) {
      value = s.substr(name.size() + 1);
      ++n;
    }
  }
  if (count)
    *count = n;
  return value;
}

TEST(Runner, StreamOfEventsIsForwardedInOrderAndSummarised) {
  AgentCase c;
  const std::vector<std::string> json_lines = {
      R"({"type":"content","content":"Hi"})",
      R"({"type":"tool_use","name":"write_file","input":{"path":"demo/index.html"}})",
      R"({"type":"tool_use","name":"write_file","input":{"path":"demo/style.css"}})",
      R"({"type":"metadata","meta":{"input_tokens":7,"output_tokens":5,"status":"ok","session_id":"s1"}})",
      R"({"type":"metadata","meta":{"input_tokens":-1,"output_tokens":1.5,"status":3}})",
      R"({"type":"content","content":" there"})",
      R"({"type":"session_capture","content":"s2"})",
      R"({"zeta":1,"type":"unknown","alpha":[1,"x",null]})",
      R"({"type":5})",
      R"({"type":"done"})",
  };
  Steps steps = Json::array({
      {{"out", "\x1b[32m" + json_lines[0] + "\x1b[0m  "}},
      {{"out", "compiling the game... 40%"}},
      {{"out", "  " + json_lines[1]}},
      {{"out", json_lines[2]}},
      {{"out", json_lines[3]}},
      {{"out", json_lines[4]}},
      {{"out", "]" + json_lines[5]}},
      {{"out", "{not json"}},
      {{"out", json_lines[6] + "\r"}},
      {{"out", json_lines[7]}},
      {{"out", json_lines[8]}},
      {{"out", json_lines[9]}},
      // Nothing of this is read, but all of it must be drained for the agent to finish.
      {{"out", R"({"type":"content","content":"late"})"}},
      {{"flood", 1 << 20}, {"fd", 1}},
      {{"flood", 1 << 20}, {"fd", 2}},
      {{"exit", 0}},
  });
  c.fake.script(Json::array({steps}));
  auto r = run_dw_tui(c.invocation());
  ASSERT_TRUE(r.has_value()) << r.error().display();

  auto events = c.sink.of("dw_event");
  ASSERT_EQ(events.size(), json_lines.size());
  for (size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].dump(), json_lines[i]) << "payload " << i << " unchanged, members in order";

  EXPECT_EQ(r->output, "Hi there");
  EXPECT_EQ(r->tool_calls, 2u);
  EXPECT_EQ(r->input_tokens, 7u);
  EXPECT_EQ(r->output_tokens, 5u);
  EXPECT_EQ(r->status, "ok");
  EXPECT_EQ(r->session_id, "s2");
  EXPECT_FALSE(r->error);
  EXPECT_EQ(r->touched_dir, c.root / "demo");
  auto pages = c.sink.of("work_streaming");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], (Json{{"abs_path", (c.root / "demo/index.html").string()}}));
}

// A line nested deeper than the bound is a line that does not parse: dropped, while the run and
// every other event go on (one of 200,000 levels once ended the program when written for the
// page). Brackets inside a string are text, not depth.
TEST(Runner, LinesNestedTooDeepAreLinesThatDoNotParse) {
  AgentCase c;
  auto nested = [](size_t depth) {
    return R"({"type":"tool_use","name":"x","input":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  const std::string in_string =
      R"({"type":"content","content":")" + std::string(5000, '[') + R"("})";
  const std::string at_bound = nested(platform::kMaxJsonDepth - 1); // the object adds one
  Steps steps = Json::array({
      {{"out", R"({"type":"content","content":"Hi"})"}},
      {{"out", nested(200000)}},
      {{"out", nested(platform::kMaxJsonDepth)}},
      {{"out", at_bound}},
      {{"out", in_string}},
      {{"out", R"({"type":"done"})"}},
      {{"exit", 0}},
  });
  c.fake.script(Json::array({steps}));
  auto r = run_dw_tui(c.invocation());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto events = c.sink.of("dw_event");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].dump(), at_bound); // written for the page like any event
  EXPECT_EQ(events[2].dump(), in_string);
  EXPECT_EQ(r->output, "Hi" + std::string(5000, '['));
  EXPECT_EQ(r->tool_calls, 1u);
  EXPECT_FALSE(r->error);
}

// 300 MB without a line feed, on either pipe, is one line past the bound: dropped whole (with
// the event the agent wrote right after it, which the line swallowed), while the run goes on,
// reads the lines after it, and holds no more than the bound.
TEST(Runner, ALineWithoutEndIsDroppedWithinBoundedMemory) {
  if (test::measured_in_child())
    return;
  AgentCase c;
  constexpr size_t kHostile = size_t{300} << 20;
  auto run = [&](int fd) {
    return Json::array({
        {{"out", R"({"type":"content","content":"Hi"})"}},
        {{"flood", kHostile}, {"fd", fd}, {"newline", false}},
        {{fd == 1 ? "out" : "err", R"({"type":"content","content":" lost"})"}},
        {{"out", R"({"type":"content","content":" there"})"}},
        {{"err", "tail"}},
        {{"exit", 1}},
    });
  };
  c.fake.script(Json::array({run(1), run(2)}));
  for (int fd : {1, 2}) {
    SCOPED_TRACE(fd);
    std::expected<AgentRunResult, RunError> r;
    size_t rise = test::peak_rise_of([&] { r = run_dw_tui(c.invocation()); });
    std::cerr << "fd " << fd << ": peak resident rose by " << (rise >> 10) << " KiB\n";
    EXPECT_LT(rise, size_t{64} << 20);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->output, "Hi there");
    EXPECT_EQ(r->error, "exit_code=Some(1) stderr: tail\n");
  }
}

TEST(Runner, WrittenPageCountsOnlyIndexPagesInsideTheRoot) {
  AgentCase c;
  struct Case {
    Json input;
    std::optional<std::string> page; // relative to the root; "" for the root's own page
    std::string name = "write_file";
  };
  const std::string root = c.root.string();
  const std::vector<Case> cases = {
      {{{"path", "demo/index.html"}}, "demo/index.html"},
      {{{"path", "index.html"}}, "index.html", "edit_file"},
      {{{"path", root + "/b/index.htm"}}, "b/index.htm"},
      {{{"path", "../x/index.html"}}, std::nullopt},
      {{{"path", "demo\\..\\..\\x/index.html"}}, std::nullopt},
      {{{"path", "/elsewhere/index.html"}}, std::nullopt},
      {{{"path", root + "-other/index.html"}}, std::nullopt},
      {{{"path", "demo/INDEX.HTML"}}, std::nullopt, "edit_file"},
      {{{"path", 5}}, std::nullopt},
      {{{"path", "demo\\index.html"}}, std::nullopt},
      {{{"path", "demo/index.html"}}, std::nullopt, "Write_File"},
      {Json::array({"demo/index.html"}), std::nullopt},
  };
  Json runs = Json::array();
  for (const auto& k : cases)
    runs.push_back(Json::array(
        {{{"out", Json{{"type", "tool_use"}, {"name", k.name}, {"input", k.input}}.dump()}}}));
  c.fake.script(runs);
  size_t pages_before = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.input.dump());
    auto r = run_dw_tui(c.invocation());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->tool_calls, 1u);
    auto pages = c.sink.of("work_streaming");
    if (k.page) {
      auto full = c.root / *k.page;
      ASSERT_EQ(pages.size(), pages_before + 1);
      EXPECT_EQ(pages.back()["abs_path"], full.string());
      EXPECT_EQ(r->touched_dir, full.parent_path());
    } else {
      EXPECT_EQ(pages.size(), pages_before);
      EXPECT_FALSE(r->touched_dir);
    }
    pages_before = pages.size();
  }
}

// A real agent announces a write before its tool makes the folder and the page: the page is told
// once it is there, never before (at the announcement only when it is there already, as an edit's
// page is), again at the call's result, in the order of the calls, whichever is answered first
// and however late the runner reads; a call that wrote nothing tells nothing. Each row runs with
// no pause and with one between announcement and write. (How soon the page is there after the
// announcement is the agent's, so a page may be told at its announcement too: rows count the
// folders told in turn.)
TEST(Runner, AWrittenPageIsToldOnceItIsThere) {
  struct Seen final : platform::EventSink {
    void emit(std::string_view event, const Json& payload) override {
      // The agent's go-ahead: the runner reads lines in order, so it has read every one before.
      if (event == "dw_event" && payload.is_object() && payload.value("content", "") == "go")
        test::write_text(go, "");
      // A runner slow to read: it goes on to the next line only once the agent has written
      // `late_read`, every announcement already made.
      if (event == "dw_event" && payload.is_object() && payload.value("type", "") == "tool_use" &&
          !late_read.empty() && !held) {
        held = true;
        EXPECT_TRUE(
            test::wait_until([&] { return fs::exists(late_read); }, std::chrono::seconds(30)))
            << "the agent never wrote " << late_read;
      }
      if (event != "work_streaming")
        return;
      const std::string page = payload["abs_path"].get<std::string>();
      struct stat st {};
      std::lock_guard l(m);
      told.push_back(fs::path(page).parent_path().filename().string() +
                     (::stat(page.c_str(), &st) == 0 ? "" : " (missing)"));
    }
    std::mutex m;
    std::vector<std::string> told;
    fs::path go;
    fs::path late_read;
    bool held = false;
  };
  using test::tool_call;
  using test::write_call;
  using test::write_file;
  auto shell = [](const std::string& id, const std::string& dir, long pause) {
    return tool_call(id, "exec_shell", Json{{"command", "mkdir -p " + dir}},
                     Steps::array({Steps{{"mkdir", dir}}}), pause);
  };
  // Two page writes announced together, made in turn, then answered in `answers` order.
  auto together = [](const char* one, const char* two, long p, Json answers) {
    Steps step{
        {"calls", Steps::array({write_call(std::string(one) + "/index.html", "1", "w1", p),
                                write_call(std::string(two) + "/index.html", "2", "w2", p)})}};
    if (!answers.is_null())
      step["answers"] = std::move(answers);
    return Steps::array({step});
  };
  struct Row {
    std::string name;
    std::function<Steps(long pause)> steps;
    std::vector<std::string> told;
    std::string late_read = {}; // the page whose writing the runner's reading waits for
  };
  AgentCase c;
  fs::path go; // a row's agent waits for it
  test::write_text(c.root / "old" / "index.html", "<p>old</p>");
  const std::vector<Row> rows = {
      {"a new work",
       [](long p) { return Steps::array({write_call("new1/index.html", "x", "w1", p)}); },
       {"new1"}},
      {"made by mkdir first",
       [&](long p) {
         return Steps::array(
             {shell("s1", "made2", p), write_call("made2/index.html", "x", "w2", p)});
       },
       {"made2"}},
      {"an edit of a page that is there",
       [](long p) {
         return Steps::array({write_call("old/index.html", "y", "e1", p, "edit_file")});
       },
       {"old"}},
      {"two works in one turn",
       [](long p) {
         return Steps::array({write_call("one5/index.html", "1", "w1", p),
                              write_call("two5/index.html", "2", "w2", p)});
       },
       {"one5", "two5"}},
      // The pages are written only once the runner has read both announcements.
      {"two calls announced before their results",
       [&](long p) {
         auto use = [](const char* id, const char* page) {
           return test::out(Json{{"type", "tool_use"},
                                 {"id", id},
                                 {"name", "write_file"},
                                 {"input", {{"path", page}}}});
         };
         auto result = [](const char* id) {
           return test::out(Json{{"type", "tool_result"}, {"id", id}, {"status", "success"}});
         };
         return Steps::array({use("w1", "one8/index.html"), use("w2", "two8/index.html"),
                              test::content("go"), Steps{{"wait_for", go.string()}},
                              Steps{{"sleep_ms", p}}, write_file("one8/index.html", "1"),
                              write_file("two8/index.html", "2"), result("w1"), result("w2")});
       },
       {"one8", "two8"}},
      // The second page is there when its announcement is read, while the first call still waits
      // for its result: it is told after the first.
      {"the second written before the runner reads its announcement",
       [&](long p) { return together("one9", "two9", p, nullptr); },
       {"one9", "two9"},
       "two9/index.html"},
      {"the second call answered first",
       [&](long p) {
         return together("one10", "two10", p, Json::array({1, 0}));
       },
       {"one10", "two10"}},
      {"a call that failed",
       [](long p) {
         Steps failed =
             tool_call("w1", "write_file", Json{{"path", "failed6/index.html"}}, Steps::array(), p);
         failed["status"] = "error";
         return Steps::array({failed});
       },
       {}},
      {"a result for another call",
       [](long p) {
         return Steps::array(
             {Steps{{"out", Json{{"type", "tool_use"},
                                 {"id", "w1"},
                                 {"name", "write_file"},
                                 {"input", {{"path", "other7/index.html"}}}}
                                .dump()}},
              Steps{{"out", R"({"type":"tool_result","id":"w9","status":"success"})"}}});
       },
       {}},
  };
  for (long pause : {0L, 300L})
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + " at " + std::to_string(pause) + " ms");
      for (const char* dir : {"new1", "made2", "one5", "two5", "one8", "two8", "one9", "two9",
                              "one10", "two10", "failed6", "other7"})
        fs::remove_all(c.root / dir);
      go = test::current_home().root() / ("go-" + std::to_string(AgentCase::next_case()));
      c.fake.script(Json::array({row.steps(pause)}));
      Seen seen;
      seen.go = go;
      if (!row.late_read.empty())
        seen.late_read = c.root / row.late_read;
      auto inv = c.invocation();
      inv.events = &seen;
      auto r = run_dw_tui(inv);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      std::vector<std::string> in_turn;
      for (const std::string& t : seen.told)
        if (in_turn.empty() || in_turn.back() != t)
          in_turn.push_back(t);
      EXPECT_EQ(in_turn, row.told) << "the pages told, in turn";
    }
}

// A page written in steps (a write, then edits) is told after each step: the agent writes the next
// step only once the test has seen the last one told, so a runner that tells only the first write,
// or an edit only at its announcement, leaves a step untold (and the agent waiting: the watch
// lets it go on after 30 s, and the row fails).
TEST(Runner, APageWrittenInStepsIsToldAfterEachStep) {
  struct Gate final : platform::EventSink {
    fs::path go;
    std::mutex m;
    std::condition_variable_any seen_more;
    std::vector<std::string> seen; // the page's text at each tell
    void emit(std::string_view event, const Json& payload) override {
      if (event != "work_streaming")
        return;
      std::string text = "(missing)";
      if (auto t = platform::read_file(payload["abs_path"].get<std::string>()))
        text = *t;
      test::write_text(go / ("told-" + text), "");
      std::lock_guard l(m);
      seen.push_back(text);
      seen_more.notify_all();
    }
  };
  using test::write_call;
  const std::vector<std::string> texts = {"a", "ab", "abc"};
  AgentCase c;
  for (long pause : {0L, 300L}) {
    SCOPED_TRACE(std::to_string(pause) + " ms between announcement and write");
    Gate gate;
    gate.go = test::current_home().root() / ("go-" + std::to_string(AgentCase::next_case()));
    fs::create_directories(gate.go);
    fs::remove_all(c.root / "steps3");
    Steps steps = Steps::array();
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0)
        steps.push_back(Steps{{"wait_for", (gate.go / ("told-" + texts[i - 1])).string()}});
      steps.push_back(write_call("steps3/index.html", texts[i], "c" + std::to_string(i), pause,
                                 i == 0 ? "write_file" : "edit_file"));
    }
    c.fake.script(Json::array({steps}));
    bool waited_out = false;
    std::jthread watch([&](std::stop_token stop) {
      std::unique_lock l(gate.m);
      if (gate.seen_more.wait_for(
              l, stop, std::chrono::seconds(30),
              [&] { return std::ranges::find(gate.seen, texts.back()) != gate.seen.end(); }) ||
          stop.stop_requested())
        return;
      waited_out = true;
      l.unlock();
      for (const std::string& t : texts)
        test::write_text(gate.go / ("told-" + t), "");
    });
    auto inv = c.invocation();
    inv.events = &gate;
    auto r = run_dw_tui(inv);
    watch.request_stop();
    watch.join();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // An edit's page is told at its announcement too, and may then be found mid-write (the
    // agent's tool truncates before it writes): an empty text is no step.
    std::vector<std::string> told;
    for (const std::string& t : gate.seen)
      if (!t.empty() && (told.empty() || told.back() != t))
        told.push_back(t);
    EXPECT_EQ(told, texts) << "each step of the page told once written, in order";
    ASSERT_FALSE(waited_out) << "a step was never told: the agent waited 30 s for it";
  }
}

TEST(Runner, ExitCodeAndStderrTail) {
  AgentCase c;
  Json many = Json::array();
  for (int i = 1; i <= 250; ++i)
    many.push_back({{"err", "line " + std::to_string(i)}});
  many.push_back({{"exit", 1}});
  std::string wide;
  for (int i = 0; i < 6000; ++i)
    wide += "中";
  struct Case {
    const char* what;
    Json steps;
    std::optional<std::string> error;
  };
  std::string last200;
  for (int i = 51; i <= 250; ++i)
    last200 += "line " + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"0 with stderr", Json::array({{{"err", "noise"}}, {{"exit", 0}}}), std::nullopt},
      {"3, empty stderr", Json::array({{{"exit", 3}}}), "driftwing-tui 退出码 Some(3)"},
      {"3 with bad", Json::array({{{"err", "bad"}}, {{"exit", 3}}}),
       "exit_code=Some(3) stderr: bad\n"},
      {"error event then 1",
       Json::array({{{"out", R"({"type":"error","error":"upstream 502"})"}}, {{"exit", 1}}}),
       "upstream 502"},
      {"killed by a signal", Json::array({{{"signal", SIGKILL}}}), "driftwing-tui 退出码 None"},
      {"250 lines", many, "exit_code=Some(1) stderr: " + last200},
      // 18,002 bytes: the last 16,384 begin inside a character, so the tail starts after it.
      {"cut inside a character", Json::array({{{"err", wide + "x"}}, {{"exit", 2}}}),
       "exit_code=Some(2) stderr: " + wide.substr(wide.size() - 16380) + "x\n"},
      {"bad line, then 1 MiB on stderr",
       Json::array({{{"err", "good"}},
                    {{"hex", "ff fe 0a"}, {"fd", 2}},
                    {{"err", "after"}},
                    {{"flood", 1 << 20}, {"fd", 2}},
                    {{"exit", 1}}}),
       "exit_code=Some(1) stderr: good\n"},
  };
  Json runs = Json::array();
  for (const auto& k : cases)
    runs.push_back(k.steps);
  c.fake.script(runs);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = run_dw_tui(c.invocation());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error, k.error);
    if (r->error) {
      EXPECT_TRUE(platform::is_valid_utf8(*r->error));
    }
  }
}

TEST(Runner, CommandLineAndEnvironmentArriveWhole) {
  AgentCase c;
  // Inherited values are replaced, one entry per name; others are passed on.
  ::setenv("DEEPSEEK_MODEL", "old", 1);
  ::setenv("DRIFTWING_PROVIDER", "openai", 1);
  ::setenv("PEBBLIX_SOMETHING", "kept", 1);
  c.fake.script(Json::array({Json::array({{{"exit", 0}}})}));

  auto inv = c.invocation();
  inv.system_prompt = std::string(120 * 1024, 'p');
  inv.user_message = "-x \"quoted\" 'single'\nsecond line\t$HOME `id`";
  inv.resume_session_id = "sess-1";
  inv.api_key = "";
  inv.max_turns = 80;
  ASSERT_TRUE(run_dw_tui(inv).has_value());
  Json rec = c.fake.record(0);
  std::vector<std::string> argv = rec["argv"];
  std::vector<std::string> expected = {"exec",
                                       "--auto",
                                       "--output-format",
                                       "stream-json",
                                       "--max-turns",
                                       "80",
                                       "--model",
                                       "m",
                                       "--no-project-config",
                                       "--append-system-prompt",
                                       *inv.system_prompt,
                                       "--resume",
                                       "sess-1",
                                       inv.user_message};
  ASSERT_EQ(argv.size(), expected.size() + 1);
  EXPECT_EQ(argv[0], FakeAgent::exe().string());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), expected);
  EXPECT_EQ(rec["cwd"], c.root.string());
  EXPECT_EQ(rec["stdin_eof"], true);
  EXPECT_EQ(rec["fds"], Json::array()) << "only the standard descriptors";
  // Below its guard, in the guard's own process group.
  EXPECT_NE(rec["ppid"], ::getpid());
  EXPECT_EQ(rec["pgid"], rec["ppid"]);

  const std::vector<std::pair<std::string, std::string>> vars = {
      {"DEEPSEEK_API_KEY", ""},
      {"DRIFTWING_API_KEY", ""},
      {"DEEPSEEK_BASE_URL", "http://127.0.0.1:9/v1"},
      {"DRIFTWING_BASE_URL", "http://127.0.0.1:9/v1"},
      {"DEEPSEEK_PROVIDER", "deepseek"},
      {"DRIFTWING_PROVIDER", "deepseek"},
      {"DRIFTWING_MODEL", "m"},
      {"DEEPSEEK_MODEL", "m"},
      {"PEBBLIX_SOMETHING", "kept"}};
  for (const auto& [name, value] : vars) {
    int count = 0;
    EXPECT_EQ(env_of(rec, name, &count), value) << name;
    EXPECT_EQ(count, 1) << name;
  }

  // Empty prompt and resume id leave their flags out; no key and no URL set nothing.
  ::unsetenv("DEEPSEEK_API_KEY");
  inv.system_prompt = "";
  inv.resume_session_id = "";
  inv.api_key.reset();
  inv.base_url.reset();
  ASSERT_TRUE(run_dw_tui(inv).has_value());
  rec = c.fake.record(1);
  argv = rec["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(
      std::vector<std::string>(argv.begin() + 1, argv.end()),
      (std::vector<std::string>{"exec", "--auto", "--output-format", "stream-json", "--max-turns",
                                "80", "--model", "m", "--no-project-config", inv.user_message}));
  int count = 0;
  env_of(rec, "DEEPSEEK_API_KEY", &count);
  EXPECT_EQ(count, 0);
  env_of(rec, "DRIFTWING_BASE_URL", &count);
  EXPECT_EQ(count, 0);
}

TEST(Runner, NulInAnArgumentOrVariableStartsNothing) {
  AgentCase c;
  c.fake.script(Json::array({Json::array({{{"exit", 0}}})}));
  auto inv = c.invocation();
  inv.user_message = std::string("a\0b", 3);
  auto r = run_dw_tui(inv);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "spawn driftwing-tui " + inv.exe_path.string());
  inv = c.invocation();
  inv.api_key = std::string("k\0", 2);
  EXPECT_FALSE(run_dw_tui(inv).has_value());
  EXPECT_EQ(c.fake.runs_so_far(), 0u);

  // The agent's own exec fails below the guard: the same start error as without one.
  for (const auto& [exe, cause] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {c.root / "missing", "No such file or directory"}, {c.root, "Permission denied"}}) {
    inv = c.invocation();
    inv.exe_path = exe;
    r = run_dw_tui(inv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "spawn driftwing-tui " + exe.string() + ": " + cause);
  }
}

TEST(Runner, WithoutItsGuardNoAgentStarts) {
  AgentCase c;
  c.fake.script(Json::array({Json::array({{{"exit", 0}}})}));
  auto inv = c.invocation();
  inv.guard_path = c.root / "missing-guard";
  auto r = run_dw_tui(inv);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "spawn driftwing-tui " + inv.exe_path.string() + ": pebblix-agent-guard not found");
  EXPECT_EQ(c.fake.runs_so_far(), 0u);
}

TEST(Runner, InvalidUtf8LineEndsTheReadingButKeepsWhatCame) {
  AgentCase c;
  c.fake.script(Json::array({Json::array({
      {{"out", R"({"type":"content","content":"kept"})"}},
      {{"hex", "7b ff 7d 0a"}},
      {{"out", R"({"type":"content","content":"dropped"})"}},
      {{"flood", 1 << 20}},
      {{"exit", 0}},
  })}));
  auto r = run_dw_tui(c.invocation());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "kept");
  EXPECT_EQ(c.sink.of("dw_event").size(), 1u);
}

TEST(Runner, NothingTheAgentStartedOutlivesTheRound) {
  // Every way a round ends by itself; the helpers hold stdout, left the group, lost their
  // parent, and none of them holds the run either.
  AgentCase c;
  struct Case {
    const char* what;
    Json end;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"exit 0", Json::array({{{"exit", 0}}}), std::nullopt},
      {"done, then exit 0", Json::array({{{"out", R"({"type":"done"})"}}, {{"exit", 0}}}),
       std::nullopt},
      {"failed round: exit 3", Json::array({{{"exit", 3}}}), "driftwing-tui 退出码 Some(3)"},
      {"failed round: error event",
       Json::array({{{"out", R"({"type":"error","error":"upstream 502"})"}}, {{"exit", 1}}}),
       "upstream 502"},
      {"killed by a signal", Json::array({{{"signal", SIGTERM}}}), "driftwing-tui 退出码 None"},
  };
  Json runs = Json::array();
  for (const auto& k : cases) {
    Json steps = test::helper_steps();
    steps.push_back({{"out", R"({"type":"content","content":"made it"})"}});
    for (const auto& s : k.end)
      steps.push_back(s);
    runs.push_back(steps);
  }
  c.fake.script(runs);
  AgentSlot slot; // as the turn gives it
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto inv = c.invocation();
    inv.pid_slot = &slot;
    auto r = run_dw_tui(inv);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->output, "made it");
    EXPECT_EQ(r->error, cases[i].error);
    EXPECT_FALSE(r->stopped) << "it ended by itself, not by a stop";
    Json rec = c.fake.record(i);
    ASSERT_EQ(rec["grandchildren"].size(), 3u);
    EXPECT_TRUE(test::process_reaped(rec["ppid"].get<pid_t>())) << "the guard is reaped";
    for (pid_t pid : test::agent_pids(rec))
      EXPECT_TRUE(test::reaped_soon(pid)) << pid;
  }
}

TEST(Runner, StopEndsTheAgentsWholeTree) {
  AgentCase c;
  c.fake.script(test::hanging_agent_script());
  std::stop_source stop;
  auto inv = c.invocation();
  inv.stop = stop.get_token();
  std::jthread stopper([&] {
    test::wait_until([&] { return c.sink.of("dw_event").size() == 1; });
    stop.request_stop();
  });
  auto r = run_dw_tui(inv);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "driftwing-tui 退出码 None") << "a killed round never passes for success";
  EXPECT_TRUE(r->stopped);
  Json rec = c.fake.record(0);
  ASSERT_EQ(rec["grandchildren"].size(), 3u);
  for (pid_t pid : test::agent_pids(rec))
    EXPECT_TRUE(test::reaped_soon(pid)) << pid;
}

// An agent that talks past the reply cap: the round is stopped there (the agent would hang on
// otherwise), its reply let go, and the round ends with the cap's error.
TEST(Runner, AReplyPastTheCapStopsTheRound) {
  AgentCase c;
  const std::string line = Json{{"type", "content"}, {"content", std::string(1000, 'x')}}.dump();
  c.fake.script(Json::array({Json::array({
      {{"flood", size_t{16} << 20}, {"line", line}},
      {{"hang", true}},
  })}));
  auto r = run_dw_tui(c.invocation());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->reply_too_long);
  EXPECT_FALSE(r->stopped) << "the cap's own stop is no stop of the turn";
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->error, kReplyTooLongText);
  size_t shown = 0;
  for (const auto& e : c.sink.of("dw_event"))
    shown += e["content"].get<std::string>().size();
  EXPECT_LE(shown, turn::kMaxReplyTextBytes) << "nothing past the cap reached the page";
  for (pid_t pid : test::agent_pids(c.fake.record(0)))
    EXPECT_TRUE(test::reaped_soon(pid)) << pid;
}

// Which agent events fold on their way to the page, and with which.
TEST(Runner, ContentJoinsAndEachToolKeepsItsLatestProgress) {
  using Kind = platform::EventFold::Kind;
  struct Case {
    const char* event;
    Kind kind;
    std::string key;
    std::string member;
  };
  const std::vector<Case> cases = {
      {R"({"type":"content","content":"a"})", Kind::Join, "content", "content"},
      {R"({"type":"content","content":5})", Kind::None, "", ""},
      {R"({"type":"tool_progress","id":"t1","output":"50%"})", Kind::Replace, "tool_progress:t1",
       ""},
      {R"({"type":"tool_progress","output":"50%"})", Kind::Replace, "tool_progress:", ""},
      {R"({"type":"tool_use","id":"t1","name":"write_file"})", Kind::None, "", ""},
      {R"({"type":"done"})", Kind::None, "", ""},
      {R"({"content":"a"})", Kind::None, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto fold = dw_event_fold(Json::parse(c.event));
    EXPECT_EQ(fold.kind, c.kind);
    EXPECT_EQ(fold.key, c.key);
    EXPECT_EQ(fold.member, c.member);
  }
}

TEST(Runner, StripAnsiSequences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[32mgreen\x1b[0m", "green"},
      {"\x1b[1;31", ""},
      {"a\x1b]0;title\x07z", "az"},
      {"a\x1b]0;title\x1b\\z", "az"},
      {"a\x1b]0;unterminated", "a"},
      {"a\x1bxb", "a\x1bxb"},
      {"a\x1b", "a\x1b"},
      {"]]{\"a\":1}", "{\"a\":1}"},
      {"x]y", "x]y"},
      {"\x1b[0m]{}", "{}"},
      {"中\x1b[2K文", "中文"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(strip_ansi_sequences(in), out) << in;
}

TEST(Runner, FindAgentExe) {
  auto dir = test::current_home().root() / "app";
  std::filesystem::create_directories(dir / "resources");
  auto bundled = dir / "resources/driftwing-tui";
  test::write_text(bundled, "");
  auto own = test::current_home().root() / "own-agent";
  test::write_text(own, "");

  ::setenv("DRIFTWING_TUI_BIN", own.c_str(), 1);
  EXPECT_EQ(find_agent_exe(dir), own);
  ::setenv("DRIFTWING_TUI_BIN", (dir / "nothing").c_str(), 1);
  EXPECT_EQ(find_agent_exe(dir), bundled);
  ::setenv("DRIFTWING_TUI_BIN", (own.string() + "\xff").c_str(), 1);
  EXPECT_EQ(find_agent_exe(dir), bundled);
  ::unsetenv("DRIFTWING_TUI_BIN");
  EXPECT_EQ(find_agent_exe(dir), bundled);
  std::filesystem::remove(bundled);
  EXPECT_EQ(find_agent_exe(dir), std::nullopt);

  EXPECT_EQ(find_agent_guard(dir), std::nullopt) << "only beside the program";
  test::write_text(dir / "pebblix-agent-guard", "");
  EXPECT_EQ(find_agent_guard(dir), dir / "pebblix-agent-guard");
  EXPECT_TRUE(find_agent_guard()) << "the test's own, beside it";
}

} // namespace
} // namespace pebblix::turn::dw_tui
