/*
 * Runs whole replies through dispatch_tags and checks its three results: the text left to show,
 * the number of directives handled, and the stderr log. The effects are then read back from the
 * stores the directives write to: memory.md, the vault, the keyring index, the to-do lists and the
 * pending recall. Two rules run through the tests: the visible text equals strip_tags of the same
 * reply, and private text does not reach the log. The fixture's credential store can be made to
 * fail, and its clock moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <random>

#include "memory/dispatch_tags.hpp"
#include "memory/keyring.hpp"
#include "memory/memory_file.hpp"
#include "memory/recall.hpp"
#include "memory/tag_strip.hpp"
#include "memory/todos.hpp"
#include "memory/vault.hpp"
#include "memory_fixture.hpp"

namespace pebblix::memory {
namespace {
using namespace test;

class DispatchTest : public MemoryTest {
protected:
  TagDispatchOutcome run(std::string_view reply, std::optional<std::filesystem::path> p = {}) {
    return dispatch_tags(services, reply, p);
  }
  std::string memory() { return read_text(data_dir() / "memory.md"); }
  // A vault that does not exist reads as "", while a failed decrypt makes value() throw and so
  // fails the test instead of passing for an empty vault.
  std::string vault() { return decrypt_vault(creds, services.paths).value().value_or(""); }
};

TEST_F(DispatchTest, ScanTable) {
  struct Case {
    std::string in, visible;
    unsigned handled;
    std::string log; // substring of what goes to stderr ("" = nothing at all)
  };
  // The longest fact that is taken and the shortest that is too long: 499 bytes are stored, and
  // 500 are dropped with neither a count nor a log line.
  const std::string f499(499, 'a'), f500(500, 'b');
  const std::vector<Case> cases = {
      {"no directives here", "no directives here", 0, ""},
      {"word [REMEMBER]likes cats[/REMEMBER] word", "word  word", 1,
       "→ memory: 记住「likes cats」"},
      {"a [REMEMBER]   [/REMEMBER]b", "a b", 0, ""},
      {"[REMEMBER]" + f500 + "[/REMEMBER]", "", 0, ""},
      {"[REMEMBER]" + f499 + "[/REMEMBER]", "", 1, "→ memory: 记住"},
      {"word [REMEMBER]unclosed [FORGET]cats[/FORGET]", "word ", 0,
       "⚠️ [REMEMBER] 开了没闭, 整段丢弃"},
      {"[REMEMBER_SECURE]my phone[/REMEMBER_SECURE]", "", 1, "→ secure: 记了一条 PII 到加密层"},
      {"x[REMEMBER_SECURE]open", "x", 0, "(防 PII 泄漏)"},
      {"[TODO when='x' oops", "", 0, "⚠️ [TODO 开了没找 ] 闭, 整段丢弃"},
      {"[TODO]no close", "", 0, "⚠️ [TODO] 开了没闭, 整段丢弃"},
      {"[RECALL needle='x'", "", 0, "⚠️ [RECALL 开了没找 ] 闭, 整段丢弃"},
      {"[RECALL needle='x']", "", 0, "⚠️ [RECALL] 开了没闭, 整段丢弃"},
      {"[TODO_DONE]x", "", 0, "⚠️ [TODO_DONE] 开了没闭, 整段丢弃"},
      {"[FORGET]x", "", 0, "⚠️ [FORGET] 开了没闭, 整段丢弃"},
      {"[TODOx] and [RECALLy] stay, so does [TODO", "[TODOx] and [RECALLy] stay, so does [TODO", 0,
       ""},
      {"[TODO_DONE]nothing[/TODO_DONE]", "", 0, "→ todo_done: 没找到含「nothing」的 TODO, 跳过"},
      {"[TODO when=\"明天\"]add a boss[/TODO]", "", 1, "→ todo: 记下「add a boss」 (project=None)"},
      {"[TODO project='no \"such\"']x y z[/TODO]", "", 1, "(project=Some(\"no \\\"such\\\"\"))"},
      {"[FORGET]nothing[/FORGET]", "", 0, "→ forget: 没找到含「nothing」的条目, 跳过"},
      {"[RECALL needle='" + std::string(100, 'n') + "'][/RECALL]", "", 0, ""},
      {"[RECALL needle='zebra' types='todos, memory'][/RECALL]", "", 1,
       "→ recall 「zebra」 命中 0 条 (types=[\"todos\", \"memory\"])"},
      {"[RECALL needle='\xff\xfe'][/RECALL]", "", 1, "命中 0 条 (types=[])"},
      {"a[REMEMBER_KEYRING service='a.b' account='u' password='p]['] b", "a b", 0,
       "⚠️ KEYRING 标签格式错误或空值"},
      {"x [REMEMBER_KEYRING service=roblox account=mia password=abc[1]] y", "x ] y", 0,
       "⚠️ KEYRING 标签格式错误或空值, 整段丢弃 (不进 chat 不进 DB 不进 "
       "keyring)"},
      {"[TODO project=\"\"]empty project[/TODO]", "", 1, "(project=Some(\"\"))"},
  };
  for (const auto& c : cases) {
    TagDispatchOutcome out;
    std::string log = stderr_of([&] { out = run(c.in); });
    EXPECT_EQ(out.visible, c.visible) << c.in;
    // The stream shows what strip_tags leaves, so a difference here would make the shown reply
    // change once it is dispatched.
    EXPECT_EQ(out.visible, strip_tags(c.in)) << c.in;
    EXPECT_EQ(out.handled, c.handled) << c.in;
    // Kept apart because a search for "" succeeds in any log and would let unexpected output pass.
    if (c.log.empty())
      EXPECT_EQ(log, "") << c.in;
    else
      EXPECT_NE(log.find(c.log), std::string::npos) << c.in << "\nlog: " << log;
  }
}

TEST_F(DispatchTest, PersonalDataTestOfTheDispatcher) {
  struct Case {
    std::string fact;
    bool pii;
  };
  const std::vector<Case> cases = {
      {"call 138 1234 5678", true},
      {"born 2012-05-01", false},
      {"lives at 5号 中山路", true},
      {"room 5号", false},
      {"12 Baker Street", true},
      {"a@b.co", true},
      {"@b.co", false},
      {"a@.co", false},
      {"a@b.1o", false},
      {"mail 名@例.com", true},
      {"x (@b.co", false},
      {"12 st patrick", true},
      {"apt 3 rd", false},
      {"my 3 apt", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dispatch_pii_detected(c.fact), c.pii) << c.fact;
}

TEST_F(DispatchTest, PersonalDataGoesToTheVaultNeverToMemoryOrTheLog) {
  std::string log = stderr_of([&] {
    auto out = run("[REMEMBER]我家在 5 号楼 3 室[/REMEMBER]");
    EXPECT_EQ(out.handled, 1u);
  });
  EXPECT_NE(log.find("改走加密层 (不打印内容)"), std::string::npos);
  EXPECT_EQ(log.find("号楼"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "memory.md"));
  EXPECT_NE(vault().find("我家在 5 号楼 3 室"), std::string::npos);

  // With the credential store down the vault cannot be written, and the dispatcher then drops the
  // fact: nothing handled and no memory.md. This differs from remember_entry, which writes a
  // masked line in that case.
  creds.fail_with("no secret service");
  log = stderr_of([&] { EXPECT_EQ(run("[REMEMBER]a@b.co[/REMEMBER]").handled, 0u); });
  EXPECT_NE(log.find("⚠️ secure (PII 兜底) 写失败: keyring get: no secret service"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "memory.md"));
}

TEST_F(DispatchTest, ForgetCountsBothStoresAndHidesTheNeedleWhenVaultLinesWent) {
  // The vault is matched by substring, so "tom" also takes "tomato 99": two lines gone, yet one
  // directive handled. The needle itself may be private once it has matched vault lines, and so
  // the log gives only the counts.
  ASSERT_TRUE(append_vault_entry(services, "tom 138"));
  ASSERT_TRUE(append_vault_entry(services, "tomato 99"));
  std::string log = stderr_of([&] { EXPECT_EQ(run("[FORGET]tom[/FORGET]").handled, 1u); });
  EXPECT_NE(log.find("→ forget: 忘掉 0 条 (memory) + 2 条 (secure)"), std::string::npos) << log;
  EXPECT_EQ(log.find("tom"), std::string::npos);
  // Forget first, then remember: the new fact stays.
  run("[REMEMBER]has a cat named Tom[/REMEMBER]");
  // Were the forget applied after the remember, its "cat" would also remove the new line about
  // Mimi. No vault line matches this time, so the log may name the needle.
  log = stderr_of([&] { run("[FORGET]cat[/FORGET] [REMEMBER]cat is called Mimi[/REMEMBER]"); });
  EXPECT_NE(log.find("忘掉 1 条 (memory) + 0 条 (secure) 含「cat」"), std::string::npos) << log;
  EXPECT_NE(memory().find("cat is called Mimi"), std::string::npos);
  EXPECT_EQ(memory().find("Tom"), std::string::npos);
}

TEST_F(DispatchTest, KeyringStoresOnlyTheCredentialAndTheIndex) {
  const std::string reply =
      "ok [REMEMBER_KEYRING service='mail' account='kid' password='s3]cr'] done";
  TagDispatchOutcome out;
  std::string log = stderr_of([&] { out = run(reply); });
  EXPECT_EQ(out.visible, "ok  done");
  EXPECT_EQ(out.handled, 1u);
  EXPECT_NE(log.find("→ keyring: 记住 service=mail account=kid"), std::string::npos);
  EXPECT_EQ(log.find("s3]cr"), std::string::npos);
  // The credential is kept under the service name with "pebblix." in front, while the index and
  // the log use the bare name.
  auto e = creds.entry("pebblix.mail", "kid");
  EXPECT_EQ(e->get_password().value(), "s3]cr");
  // Storing the same service and account again replaces the index entry: still one, with its time
  // moved on by 5 seconds.
  clock.advance(std::chrono::seconds(5));
  run(reply);
  auto index = load_keyring_index(services.paths);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].created_at, "2025-03-01T09:30:05+00:00");
  EXPECT_EQ(read_text(data_dir() / "keyring-index.json").find("s3]cr"), std::string::npos);

  creds.fail_with("locked");
  log = stderr_of([&] { EXPECT_EQ(run(reply).handled, 0u); });
  EXPECT_NE(log.find("⚠️ keyring 写失败: keyring set_password 失败: locked"),
            std::string::npos);
}

// What the child sees while the reply streams, what is stored, and what the logs get.
TEST_F(DispatchTest, ARefusedKeyringDirectiveLeaksNothing) {
  const std::string reply = "x [REMEMBER_KEYRING service=roblox account=mia password=abc[1]] y";
  TagDispatchOutcome out;
  std::string log = stderr_of([&] { out = run(reply); });
  EXPECT_EQ(out.visible, "x ] y");
  EXPECT_EQ(strip_tags(reply), out.visible);
  std::string shown;
  size_t done = 0;
  // Feeds the reply byte by byte, as the slowest stream would. Nothing is held back once the last
  // byte is in, so no final strip is needed.
  for (size_t got = 1; got <= reply.size(); ++got) {
    size_t safe = safe_prefix_len(std::string_view(reply).substr(0, got));
    if (safe > done) {
      shown += strip_tags(std::string_view(reply).substr(done, safe - done));
      done = safe;
    }
  }
  EXPECT_EQ(shown, "x ] y");
  const std::string redacted = redact_secrets(reply);
  // The ']' left in the visible text lies outside the directive, which ended at the first ']'
  // after "abc[1"; no byte before that one may show up in any of the four texts.
  for (const std::string& seen : {out.visible, shown, log, redacted})
    for (const char* secret : {"abc", "[1", "roblox", "mia"})
      EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in " << seen;
  EXPECT_TRUE(load_keyring_index(services.paths).empty());
}

TEST_F(DispatchTest, TodoProjectOnlyForAFolderInsideTheWorksRoot) {
  auto root = home() / "Pebblix";
  std::filesystem::create_directories(root / "game1");
  std::filesystem::create_directories(home() / "outside");
  run("[TODO project='game1']add a boss[/TODO]");
  EXPECT_NE(read_text(root / "game1" / "todos.md").find("add a boss"), std::string::npos);
  // A path that climbs out, an absolute path and a folder that does not exist. The item is not
  // lost in these cases but goes to the global list.
  for (const std::string& bad :
       std::vector<std::string>{"../outside", (home() / "outside").string(), "missing"})
    run("[TODO project='" + bad + "']item for " + bad + "[/TODO]");
  // An empty project or "." names the works root itself: the global list.
  const std::vector<std::pair<std::string, std::string>> root_itself = {
      {"", "alpha"}, {".", "bravo"}, {"./", "charlie"}};
  for (const auto& [project, item] : root_itself)
    EXPECT_EQ(run("[TODO project=\"" + project + "\"]" + item + "[/TODO]").handled, 1u);
  EXPECT_FALSE(std::filesystem::exists(root / "todos.md"));
  std::string global = read_text(data_dir() / "todos.md");
  for (const auto& [project, item] : root_itself)
    EXPECT_NE(global.find(item), std::string::npos) << project;
  EXPECT_NE(global.find("item for ../outside"), std::string::npos);
  EXPECT_NE(global.find("item for missing"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home() / "outside" / "todos.md"));
  // TODO_DONE with the current project removes from both lists.
  run("[TODO project='game1']boss level two[/TODO]");
  // The three are the items with refused projects, all in the global list. The count also proves
  // that the one with the absolute path arrived there, which the checks above do not look at.
  std::string log = stderr_of([&] { run("[TODO_DONE]item for[/TODO_DONE]", root / "game1"); });
  EXPECT_NE(log.find("→ todo_done: 删 3 条 TODO 含「item for」"), std::string::npos) << log;
}

// A work's list that has no room refuses the item with its reason in the log, never as a
// duplicate; the next item is judged on its own.
TEST_F(DispatchTest, ATodoAFullListRefusesIsLoggedWithItsReason) {
  const auto list = home() / "Pebblix" / "game1" / "todos.md";
  std::filesystem::create_directories(list.parent_path());
  pebblix::test::write_oversized(list, "- boss\n", kMaxTodosFileBytes + 1);
  std::string log = stderr_of([&] {
    EXPECT_EQ(run("[TODO project='game1']add a level[/TODO]").handled, 0u);
    // The same words go to the global list and are taken, so the refusal before it left nothing
    // behind that could make them a duplicate.
    EXPECT_EQ(run("[TODO]add a level[/TODO]").handled, 1u);
  });
  EXPECT_NE(log.find("⚠️ todo 写失败: " + list.string() +
                     " 超过 1048576 bytes 的上限, 这条没有记"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("重复"), std::string::npos) << log;
  EXPECT_NE(log.find("→ todo: 记下「add a level」 (project=None)"), std::string::npos) << log;
}

TEST_F(DispatchTest, RecallSavesAPendingRecallWithoutVaultLines) {
  ASSERT_TRUE(append_vault_entry(services, "boss phone 138 0000 0000"));
  write_text(data_dir() / "memory.md", "- (x) the boss is big\n");
  EXPECT_EQ(run("[RECALL needle='boss'][/RECALL]").handled, 1u);
  // The pending file holds the memory hit in plain text but not the vault hit. The vault line
  // comes back only through load_pending_recall, which is given the credential store, and then
  // stands second, marked "secure".
  std::string saved = read_text(data_dir() / "pending_recall.json");
  EXPECT_NE(saved.find("the boss is big"), std::string::npos);
  EXPECT_EQ(saved.find("138"), std::string::npos);
  auto pending = load_pending_recall(creds, services.paths);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->entries.size(), 2u);
  EXPECT_EQ(pending->entries[1],
            (RecallEntry{"secure", "- (2025-03-01 09:30 UTC) boss phone 138 0000 0000"}));
  EXPECT_FALSE(load_pending_recall(creds, services.paths)); // taken once
}

TEST_F(DispatchTest, VisibleEqualsStripOverARandomCorpus) {
  static const std::vector<std::string> parts = {
      "hi ",
      "[",
      "]",
      "'",
      "[REMEMBER]",
      "[/REMEMBER]",
      "[REMEMBER_SECURE]",
      "[/REMEMBER_SECURE]",
      "[FORGET]",
      "[/FORGET]",
      "[TODO ",
      "[TODO]",
      "[/TODO]",
      "[TODO_DONE]",
      "[/TODO_DONE]",
      "[RECALL needle='hi']",
      "[/RECALL]",
      "[TODOx",
      "[REMEMBER_KEYRING",
      "[REMEMBER_KEYRING service='s' account='a' password='p']",
      "fact words "};
  // The rounds share one home folder, so facts and to-dos pile up from one to the next; the
  // visible text must not depend on them. Stderr is captured around the whole loop, as random
  // replies set off many warnings.
  std::mt19937 rng(7);
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int n = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < n; ++i)
      text += parts[std::uniform_int_distribution<size_t>(0, parts.size() - 1)(rng)];
    ASSERT_EQ(run(text).visible, strip_tags(text)) << text;
  }
  ::testing::internal::GetCapturedStderr();
}

} // namespace
} // namespace pebblix::memory
