/*
 * Feeds finished agent results to complete_ask_turn and checks what the turn leaves behind: the
 * answer or error, the stored messages, the count of silent turns, the current project and the
 * files in the credited folder. said() builds a result, and context() wraps it with a snapshot of
 * the modification times under root. That snapshot decides which files count as changed, so a test
 * about changed files calls context() first, writes second and completes last. complete() does
 * both steps at once where nothing has to change in between. Turns within one test share messages,
 * counter and current project, so their order matters.
 */
#include "turn/turn_completion.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "memory/memory_file.hpp"
#include "memory/tag_strip.hpp"
#include "works/kv_shim.hpp"

namespace pebblix::turn {
namespace {
using namespace test;
using dw_tui::AgentRunResult;

class Completion : public TurnTest {
protected:
  AskTurnContext context(AgentRunResult run) {
    AskTurnContext ctx;
    ctx.paths = pebblix::test::current_home().paths();
    ctx.root = root;
    // Taken when context() is called: files written before it are old to the turn, and files
    // written or touched after it are what the modification-time search can find.
    ctx.snapshot_before = works::snapshot_project_mtimes(root);
    ctx.relay.model = "the-model";
    ctx.exe_path = FakeAgent::exe();
    ctx.lang = "en"; // no language guard unless a test asks for one
    ctx.started_at = std::chrono::steady_clock::now();
    ctx.counted_run = std::move(run);
    return ctx;
  }
  // The snapshot is taken right before the turn completes, so no project can be credited here for
  // changed files. Tests that need that call context() and complete_ask_turn themselves.
  AppResult<AskResult> complete(AgentRunResult run, AskArgs a = {}) {
    // An empty prompt is filled in here, which is why table cases with default args expect this
    // text as the stored user message.
    if (a.prompt.empty())
      a.prompt = "做个游戏";
    auto ctx = context(std::move(run));
    return complete_ask_turn(turn(), a, ctx);
  }
  // A project folder written before the turn starts.
  fs::path work(const std::string& name, const std::string& html = kChinesePage) {
    write_text(root / name / "index.html", html);
    return root / name;
  }
};

// The default of 20 tokens is clear of the silent range. The cases below pin that range: blank
// text with 4 tokens is silent, with 5 it is not, and a tool call lifts even 2 tokens out of it.
AgentRunResult said(std::string output, uint64_t out_tokens = 20) {
  AgentRunResult r;
  r.output = std::move(output);
  r.output_tokens = out_tokens;
  r.status = "completed";
  return r;
}

TEST_F(Completion, EndingsAndWhatIsStored) {
  struct Case {
    std::string name;
    AgentRunResult run;
    AskArgs args;
    std::optional<std::string> error; // the Deepseek text, none for success
    // Role and content of the messages this one turn adds, in order.
    std::vector<std::pair<std::string, std::string>> stored;
  };
  // No text, no tokens and no tool call: silence outranks the error, so the expected answer is the
  // AGENT_SILENT text and "upstream 502" does not appear in it.
  AgentRunResult erred_silently = said("", 0);
  erred_silently.error = "upstream 502";
  AgentRunResult erred_with_tool = said("", 2);
  // Longer than the error text may be: of the 700 characters the answer keeps 600 and adds an
  // ellipsis.
  erred_with_tool.error = std::string(700, 'e');
  // Two tokens alone would be silent; the tool call makes the round count, so an empty assistant
  // message is stored and the error itself is reported.
  erred_with_tool.tool_calls = 1;
  AskArgs not_again;
  not_again.prompt = "p";
  not_again.persist_user = false;
  AskArgs blank_display;
  blank_display.prompt = "the prompt";
  // Only spaces, not empty, so the fallback to the prompt has to look past whitespace.
  blank_display.display = "   ";
  AskArgs shown;
  shown.prompt = "long prompt with the attachment note";
  shown.display = "画一只猫";

  const std::vector<Case> cases = {
      {"an error without anything done is a silent turn",
       erred_silently,
       {},
       "AGENT_SILENT: 小木这次没说话, 对话太长累了, 已自动重启对话, 再问一次试试",
       {{"user", "做个游戏"}}},
      {"an error after a tool call stores both, then fails",
       erred_with_tool,
       {},
       "driftwing-tui 错: " + std::string(600, 'e') + "…",
       {{"user", "做个游戏"}, {"assistant", ""}}},
      {"directives only: carried out, then silent",
       said("[REMEMBER]喜欢恐龙[/REMEMBER]", 3),
       {},
       "AGENT_SILENT: 小木这次没说话, 对话太长累了, 已自动重启对话, 再问一次试试",
       {{"user", "做个游戏"}}},
      {"five output tokens are not silent",
       said("", 5),
       {},
       std::nullopt,
       {{"user", "做个游戏"}, {"assistant", ""}}},
      {"a retry of the same message stores only the reply",
       said("好了"),
       not_again,
       std::nullopt,
       {{"assistant", "好了"}}},
      {"a blank display stores the prompt",
       said("好了"),
       blank_display,
       std::nullopt,
       {{"user", "the prompt"}, {"assistant", "好了"}}},
      {"the display is what the child typed",
       said("好了[TODO]加音效[/TODO]"),
       shown,
       std::nullopt,
       {{"user", "画一只猫"}, {"assistant", "好了"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter outlives a turn, and a second silent turn in a row gets a different error text.
    // Resetting it lets each case expect the first-time text wherever it stands in the table.
    silent = 0;
    // Messages pile up over the cases, so each one checks only what was added past this mark.
    size_t before = messages().size();
    auto r = complete(c.run, c.args);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AppError::deepseek(*c.error));
    } else {
      ASSERT_TRUE(r) << r.error().text();
    }
    auto all = messages();
    // Must stop the test on a mismatch, since the loop below indexes all[before + i] for every
    // expected entry.
    ASSERT_EQ(all.size(), before + c.stored.size());
    for (size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_EQ(all[before + i].role, c.stored[i].first);
      EXPECT_EQ(all[before + i].content, c.stored[i].second);
    }
  }
  // Only the directives-only case carries this text, so finding it proves that the directive was
  // carried out although its turn ended in an error.
  auto memory = read_text(pebblix::test::current_home().data_dir() / "memory.md");
  EXPECT_NE(memory.find("喜欢恐龙"), std::string::npos);
}

TEST_F(Completion, SilentTurnsInARowAndTheSession) {
  current.with([&](auto& cp) { cp = works::CurrentProject{root, "old-session"}; });
  auto first = complete(said("", 0));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "AGENT_SILENT: 小木这次没说话, 对话太长累了, 已自动重启对话, 再问一次试试");
  // The silent turn drops the session id but keeps the project itself; reading through cp relies
  // on that.
  EXPECT_EQ(current.with([](auto& cp) { return cp->session_id; }), std::nullopt);
  // Whitespace counts as no text, and 4 tokens is still in the silent range. Being the second in a
  // row, it gets the upstream error naming 2 rounds instead of the restart text.
  auto second = complete(said(" \n", 4));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "上游 LLM API 错误: 连续 2 轮没回, 可能是 LLM 服务忙, 等 1-2 分钟再试");

  // A reply with text sets the counter back to zero and puts its session id into the current
  // project, in place of the one dropped above.
  AgentRunResult spoke = said("你好");
  spoke.session_id = "new-session";
  auto ok = complete(spoke);
  ASSERT_TRUE(ok);
  EXPECT_EQ(silent.load(), 0u);
  EXPECT_EQ(ok->session_id, "new-session");
  auto cp = current.with([](auto& c) { return c; });
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->cwd, root);
  EXPECT_EQ(cp->session_id, "new-session");
  auto third = complete(said("", 0));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().text().starts_with("AGENT_SILENT")); // the count restarted

  // No id reported: the current project stays as it was.
  ASSERT_TRUE(complete(said("再见")));
  EXPECT_EQ(current.with([](auto& c) { return c->cwd; }), root);
}

TEST_F(Completion, AnswerCarriesTheCountedRound) {
  AgentRunResult run = said("做好了 [REMEMBER]喜欢蓝色[/REMEMBER]", 42);
  run.input_tokens = 1234;
  run.tool_calls = 3;
  run.touched_dir = root / "20250301_snake";
  write_text(root / "20250301_snake/index.html", kChinesePage);
  auto r = complete(run);
  ASSERT_TRUE(r) << r.error().text();
  // Comparing the whole dump also catches an extra or missing field. The output is expected
  // without its directive tags, and a session id the run did not report must show as null.
  EXPECT_EQ(to_json(*r).dump(),
            Json({{"project_dir", (root / "20250301_snake").string()},
                  {"project_url", (root / "20250301_snake/index.html").string()},
                  {"agent_result",
                   {{"output", memory::strip_tags(run.output)},
                    {"model", "the-model"},
                    {"input_tokens", 1234},
                    {"output_tokens", 42},
                    {"tool_calls", 3},
                    {"status", "completed"},
                    {"session_id", nullptr}}},
                  {"is_continuation", false}})
                .dump());

  // No report, no folder named in the reply, and the snake page is older than this turn's
  // snapshot: the answer falls back to the root with an empty url.
  auto none = complete(said("只是聊聊"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->project_dir, root.string());
  EXPECT_EQ(none->project_url, "");
}

TEST_F(Completion, TouchedProjectPrecedence) {
  fs::path snake = work("20250301_snake");
  fs::path quiz = work("20250302_quiz");
  fs::path mentioned = work("20250303_piano");

  // The agent's own report wins over a project whose files changed later in the turn.
  AgentRunResult run = said("蛇变快了");
  run.touched_dir = snake;
  run.tool_calls = 1;
  // The snapshot comes before the writes to quiz, so quiz is a real rival by modification time and
  // the report has to beat it.
  auto ctx = context(run);
  ctx.lang = "ja"; // the page is not English: the guard finds nothing to correct
  // The interface has another project open; the entry still goes where the agent worked.
  ctx.project_dir = fs::canonical(quiz);
  write_text(quiz / "notes.txt", "changed");
  touch_later(quiz / "notes.txt");
  // The turn removes this underscore script from the credited folder. The linked-folder test
  // checks the reverse: _keep.js survives where no credit is given.
  write_text(snake / "_helper.js", "x");
  AskArgs a;
  a.prompt = "p";
  a.current_project_dir = quiz.string();
  auto r = complete_ask_turn(turn(), a, ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->project_dir, snake.string());
  EXPECT_FALSE(fs::exists(snake / "_helper.js"));
  EXPECT_EQ(read_text(snake / ".lang"), "ja");
  // The language guard started no correcting agent run.
  EXPECT_EQ(fake.runs_so_far(), 0u);
  EXPECT_NE(read_text(snake / "index.html").find(works::kShimMarker), std::string::npos);
  std::string review = read_text(snake / "review.md");
  // An exact match on the heading's time holds only because the fixture fixes the turn's clock.
  EXPECT_EQ(review, "<!--pebblix-review-entry-->\n### 2025-03-01 09:30 UTC\n蛇变快了\n");
  EXPECT_FALSE(fs::exists(quiz / "review.md"));

  // Without a report: the folder whose files changed.
  ctx = context(said("改好了"));
  write_text(quiz / "more.txt", "changed again");
  touch_later(quiz / "more.txt", 120);
  r = complete_ask_turn(turn(), a, ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->project_dir, quiz.string());
  EXPECT_TRUE(fs::exists(quiz / "review.md"));

  // Nothing changed: a project the reply names is credited without its language.
  ctx = context(said("要不要去看看 20250303_piano 那个?"));
  ctx.lang = "ko";
  r = complete_ask_turn(turn(), a, ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->project_dir, mentioned.string());
  EXPECT_EQ(r->project_url, (mentioned / "index.html").string());
  EXPECT_TRUE(fs::exists(mentioned / "review.md"));
  EXPECT_NE(read_text(mentioned / "index.html").find(works::kShimMarker), std::string::npos);
  EXPECT_FALSE(fs::exists(mentioned / ".lang"));
}

TEST_F(Completion, FoldersLinkedOutOfTheRootAreNeverCredited) {
  fs::path outside = pebblix::test::current_home().root() / "outside";
  write_text(outside / "index.html", kEnglishPage);
  write_text(outside / "_keep.js", "mine");
  fs::create_directories(root);
  fs::create_directory_symlink(outside, root / "20250301_link");
  // Each check stands for one thing done to a credited folder: page injection, removal of
  // underscore scripts, the review entry and the language file.
  auto untouched = [&] {
    EXPECT_EQ(read_text(outside / "index.html"), kEnglishPage);
    EXPECT_TRUE(fs::exists(outside / "_keep.js"));
    EXPECT_FALSE(fs::exists(outside / "review.md"));
    EXPECT_FALSE(fs::exists(outside / ".lang"));
  };

  // As the agent's report.
  AgentRunResult run = said("写好了 20250301_link");
  run.tool_calls = 1;
  // By its spelling this path lies under root; only resolving the link shows that it leads
  // outside.
  run.touched_dir = root / "20250301_link";
  std::string log = stderr_of([&] {
    auto r = complete(run);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->project_dir, root.string());
  });
  EXPECT_NE(log.find("⚠️ touched project (agent 自报) 不在作品根里"), std::string::npos)
      << log;
  EXPECT_NE(log.find("⚠️ touched project (LLM 提到) 不在作品根里"), std::string::npos)
      << log;
  untouched();

  // As the modification candidate: the linked folder's files change during the turn.
  auto ctx = context(said("改好了"));
  write_text(outside / "new.txt", "x");
  touch_later(outside / "new.txt");
  AskArgs a;
  a.prompt = "p";
  log = stderr_of([&] { ASSERT_TRUE(complete_ask_turn(turn(), a, ctx)); });
  EXPECT_NE(log.find("⚠️ touched project (mtime 启发) 不在作品根里"), std::string::npos)
      << log;
  untouched();
}

TEST_F(Completion, ErrorAnswersComeAfterThePageGotItsShim) {
  // An error round that wrote a page it reported.
  AgentRunResult run = said("写了一半", 30);
  // Tool calls and 30 tokens keep the round from being silent, so the agent's error is what the
  // caller gets.
  run.tool_calls = 2;
  run.error = "driftwing-tui 退出码 None";
  run.touched_dir = root / "20250301_half";
  write_text(root / "20250301_half/index.html", kChinesePage);
  auto r = complete(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "driftwing-tui 错: driftwing-tui 退出码 None");
  EXPECT_NE(read_text(root / "20250301_half/index.html").find(works::kShimMarker),
            std::string::npos);

  // A silent error round whose page only shows in the modification times.
  work("20250302_quiet");
  // The page already exists in this snapshot; rewriting and touching it afterwards is the only
  // trace of the project, as no folder is reported.
  auto ctx = context(said("", 0));
  // Set on the context because context() has already moved the run into it.
  ctx.counted_run.error = "killed";
  write_text(root / "20250302_quiet/index.html", kChinesePage);
  touch_later(root / "20250302_quiet/index.html");
  AskArgs a;
  a.prompt = "p";
  ASSERT_FALSE(complete_ask_turn(turn(), a, ctx));
  EXPECT_NE(read_text(root / "20250302_quiet/index.html").find(works::kShimMarker),
            std::string::npos);
}

// A page of any size gets policy and shim on disk, on the way to an answer and to an error; one
// that is no regular file holds nothing up and is named in the log.
TEST_F(Completion, PagesOfAnySizeAreShieldedAndAFifoHoldsNothingUp) {
  // The body alone is 9 << 20 = 9437184 bytes, over the 8388608 named in the log line below.
  const std::string big =
      "<html><head></head><body>" + std::string(9u << 20, 'b') + "</body></html>";
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    const fs::path dir = work(failed ? "20250302_bigfail" : "20250301_big", big);
    AgentRunResult run = said("做好了");
    run.tool_calls = 1;
    run.touched_dir = dir;
    if (failed)
      run.error = "killed";
    std::string log = stderr_of([&] { EXPECT_EQ(complete(run).has_value(), !failed); });
    // Comparing the full text shows that the large page was neither cut short nor injected twice.
    EXPECT_EQ(read_text(dir / "index.html"), works::inject_csp_and_kv_shim(big, "{}"));
    if (!failed)
      EXPECT_NE(log.find("超过 8388608 bytes, 不做烟测和语言检查"), std::string::npos) << log;
  }

  const fs::path pipe_dir = root / "20250303_pipe";
  fs::create_directories(pipe_dir);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain read of the page would hang the test.
  ASSERT_EQ(::mkfifo((pipe_dir / "index.html").c_str(), 0644), 0);
  AgentRunResult run = said("做好了");
  run.tool_calls = 1;
  run.touched_dir = pipe_dir;
  auto ctx = context(run);
  ctx.lang = "ja"; // the guard would read the page too
  AskArgs a;
  a.prompt = "p";
  std::string log = stderr_of([&] { EXPECT_TRUE(complete_ask_turn(turn(), a, ctx)); });
  // The log names the resolved path, so the expectation resolves the folder too, in case the test
  // home is itself reached through a link.
  EXPECT_NE(log.find("⚠️ 作品页面没能加上 policy 和 shim (" +
                     (fs::canonical(pipe_dir) / "index.html").string()),
            std::string::npos)
      << log;
}

TEST_F(Completion, ReviewLogKeepsPermanentBlockAndEightNewest) {
  fs::path dir = work("20250301_log");
  std::string old = "<!--pebblix-permanent-->\n## 永久\n- 橘猫\n<!--/pebblix-permanent-->\n";
  // Eight old entries plus the new one make nine, one over the limit: "old 1" has to go and "old
  // 2" becomes the oldest kept.
  for (int i = 1; i <= 8; ++i)
    old += "<!--pebblix-review-entry-->\n### old " + std::to_string(i) + "\n";
  write_text(dir / "review.md", old);
  // The reply contains the entry marker itself. It is stored with a space after the opening
  // dashes, so it cannot pass for the start of another entry.
  AgentRunResult run = said("第九条 <!--pebblix-review-entry--> 假条目");
  run.touched_dir = dir;
  ASSERT_TRUE(complete(run));
  std::string review = read_text(dir / "review.md");
  EXPECT_TRUE(review.starts_with("<!--pebblix-permanent-->")) << review;
  EXPECT_EQ(review.find("### old 1\n"), std::string::npos);
  EXPECT_NE(review.find("### old 2\n"), std::string::npos);
  EXPECT_NE(review.find("第九条 <!-- pebblix-review-entry--> 假条目"), std::string::npos);

  // An empty reply adds nothing.
  AgentRunResult quiet = said("", 10);
  quiet.touched_dir = dir;
  quiet.tool_calls = 1;
  ASSERT_TRUE(complete(quiet));
  EXPECT_EQ(read_text(dir / "review.md"), review);
}

} // namespace
} // namespace pebblix::turn
