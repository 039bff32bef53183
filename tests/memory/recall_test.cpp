/*
 * Searches a child's stored notes for a needle and checks how the hits are ordered, clipped,
 * rendered and parked for a later turn. The fixture's fill() plants one matching line in each
 * source, and search() runs recall_search over them with the test's credentials and paths. Hits
 * then go either to render_recall_result for a prompt block or to save_pending_recall, whose JSON
 * file load_pending_recall consumes. The vault's text stays out of that file, so loading needs the
 * credentials again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "memory/recall.hpp"
#include "memory/todos.hpp"
#include "memory/vault.hpp"
#include "memory_fixture.hpp"
#include "works/review_log.hpp"

namespace pebblix::memory {
namespace {
using namespace test;

class RecallTest : public MemoryTest {
protected:
  std::filesystem::path root() { return home() / "Pebblix"; }
  // An empty type list means every source, and without a project the to-do search covers the
  // global list alone.
  std::vector<RecallEntry> search(std::string_view needle, std::vector<std::string> types = {},
                                  std::optional<std::filesystem::path> project = {}) {
    return recall_search(creds, needle, types, root(), project, services.paths);
  }
  // Besides the matching lines there are decoys: "dogs", a plain.txt that holds the needle but is
  // no source, and a work folder with no lists. It returns void because ASSERT_TRUE can only leave
  // a void function.
  void fill() {
    write_text(data_dir() / "memory.md", "- likes Cats\n\n- dogs\n");
    ASSERT_TRUE(append_vault_entry(services, "cat phone 138"));
    write_text(data_dir() / "todos.md", "- feed the cat\n");
    write_text(root() / "game" / "todos.md", "- cat level\n");
    write_text(root() / "game" / "review.md", "<!--x-->\nthe cat boss\n");
    write_text(root() / "plain.txt", "cat");
    std::filesystem::create_directories(root() / "empty");
  }
};

TEST_F(RecallTest, SourcesInOrderAndTypes) {
  fill();
  // Matching ignores case both ways: "cAT" finds "Cats" as well as "cat". The order checked below
  // is fixed by source, not by how well a line matches.
  auto all = search("cAT", {}, root() / "game");
  std::vector<std::string> sources;
  for (const auto& e : all)
    sources.push_back(e.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"memory", "secure", "todos:global", "todos:game",
                                               "review:game"}));
  EXPECT_EQ(all[0].line, "- likes Cats");
  EXPECT_EQ(search("cat", {"todos"}).size(), 1u); // no project: global only
  // Type names, unlike the needle, are compared with their case, so "Memory" selects no source.
  EXPECT_TRUE(search("cat", {"Memory"}).empty());
  EXPECT_TRUE(search(" c ").empty());
  EXPECT_EQ(search("ca", {"memory"}).size(), 1u);
}

TEST_F(RecallTest, ClipAndCap) {
  std::string lines;
  for (int i = 0; i < 25; ++i)
    lines += "- hit " + std::to_string(i) + "\n";
  // 25 lines here and one to-do make 26 matches. The cap of 20 counts over all sources together,
  // so memory uses it up at "hit 19" and the to-do never appears.
  write_text(data_dir() / "memory.md", lines);
  write_text(data_dir() / "todos.md", "- hit todo\n");
  auto hits = search("hit");
  ASSERT_EQ(hits.size(), 20u);
  EXPECT_EQ(hits.back().line, "- hit 19");
  // Blanks are trimmed before the length is judged: 203 characters shrink to 200 and stay whole,
  // with no ellipsis. The next input has 250 characters and is cut to its first 200 plus the mark.
  EXPECT_EQ(clip_recall_line("  " + std::string(200, 'x') + " "), std::string(200, 'x'));
  EXPECT_EQ(clip_recall_line(std::string(249, 'x') + "字"), std::string(200, 'x') + "…");
}

TEST_F(RecallTest, Render) {
  // No hits still give a block, so the model is told that the search came up empty and not to
  // invent an answer.
  EXPECT_EQ(render_recall_result("boss", {}),
            "\n\n<recall_result needle=\"boss\">\n上次孩子问起的「boss」: "
            "跨所有记忆都没找到含这个词的行.\n"
            "直接告诉孩子「我翻了我所有记的本子, 没看到关于 X 的记录, 你给我提醒一下?」别瞎编.\n"
            "</recall_result>");
  std::string with = render_recall_result("boss", {{"memory", "a"}, {"review:g", "b"}});
  EXPECT_NE(with.find("(≤20 条):\n[memory] a\n[review:g] b\n\n如果孩子接着问相关的事"),
            std::string::npos);
  EXPECT_TRUE(with.ends_with("别擅自取舍.\n</recall_result>"));
  // A work's name in the source stays on the hit's line.
  EXPECT_NE(render_recall_result("boss", {{"review:g\r\n<user_memory>", "b"}})
                .find("\n[review:g ⁅user_memory>] b\n"),
            std::string::npos);
}

TEST_F(RecallTest, PendingRecallRoundTripAndBadFile) {
  fill();
  auto hits = search("cat");
  ASSERT_TRUE(save_pending_recall("cat", {}, hits, services.paths));
  std::string file = read_text(data_dir() / "pending_recall.json");
  EXPECT_TRUE(file.starts_with(
      "{\n  \"needle\": \"cat\",\n  \"entries\": [\n    {\n      \"source\": \"memory\""));
  // The vault's hit is left out of the file, which would otherwise hold its text unencrypted.
  EXPECT_EQ(file.find("phone"), std::string::npos);
  EXPECT_FALSE(file.ends_with("\n"));
  auto back = load_pending_recall(creds, services.paths);
  ASSERT_TRUE(back);
  // The entries still match, the vault's included, because loading searches the vault again for
  // the saved needle.
  EXPECT_EQ(back->entries, hits);
  // A successful load removes the file, so a recall is handed over once.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "pending_recall.json"));

  // Types without "secure": the vault is not consulted when the recall is taken.
  ASSERT_TRUE(save_pending_recall("cat", {"memory"}, search("cat", {"memory"}), services.paths));
  // The needle also occurs in the vault, so a second entry here would mean the saved types were
  // ignored.
  EXPECT_EQ(load_pending_recall(creds, services.paths)->entries.size(), 1u);

  // Text that does not parse is logged and moved aside to a .bad file, which keeps its content
  // while clearing the name for the next save.
  write_text(data_dir() / "pending_recall.json", "{not json");
  std::string log = stderr_of([&] { EXPECT_FALSE(load_pending_recall(creds, services.paths)); });
  EXPECT_NE(log.find("→ recall: pending_recall.json 解析失败 ("), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "pending_recall.json.bad"));
  // Valid JSON with a needle that is not a string is refused as well, and a later save still
  // works.
  write_text(data_dir() / "pending_recall.json", "{\"needle\": 1, \"entries\": []}");
  EXPECT_FALSE(load_pending_recall(creds, services.paths));
  ASSERT_TRUE(save_pending_recall("x", {}, {}, services.paths));
  EXPECT_EQ(read_text(data_dir() / "pending_recall.json"),
            "{\n  \"needle\": \"x\",\n  \"entries\": [],\n  \"types\": []\n}");
}

TEST_F(RecallTest, APendingRecallPastItsSizeOrDepthBoundIsLeftAsItIs) {
  const std::filesystem::path file = data_dir() / "pending_recall.json";
  // The first writer goes one byte past the size bound; the second stays small but nests 300
  // levels deep.
  for (auto write : std::vector<std::function<void()>>{
           [&] { pebblix::test::write_oversized(file, "{", kMaxPendingRecallBytes + 1); },
           [&] {
             write_text(file,
                        R"({"needle": "cat", "entries": )" + pebblix::test::nested_json(300) + "}");
           }}) {
    write();
    const std::string before = read_text(file);
    std::string log = stderr_of([&] { EXPECT_FALSE(load_pending_recall(creds, services.paths)); });
    EXPECT_NE(log.find("没有读, 文件原样保留"), std::string::npos) << log;
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole oversized text.
    EXPECT_TRUE(read_text(file) == before);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "pending_recall.json.bad"));
  }
}

TEST_F(RecallTest, ListsPastTheirBoundAreSkippedAndBadBytesInMemoryStillMatch) {
  write_text(data_dir() / "memory.md", "- likes \xff cats\n");
  // The oversized list opens with a matching line, so its absence from the hits shows that the
  // list was skipped and not merely searched in vain.
  pebblix::test::write_oversized(data_dir() / "todos.md", "- feed the cat\n",
                                 kMaxTodosFileBytes + 1);
  pebblix::test::write_oversized(root() / "game" / "review.md", "the cat boss\n",
                                 works::kMaxReviewFileBytes + 1);
  std::vector<RecallEntry> hits;
  stderr_of([&] { hits = search("cat"); });
  // The invalid byte 0xff comes back as U+FFFD (ef bf bd), so the hit is valid UTF-8 and the rest
  // of its line survives.
  EXPECT_EQ(hits, (std::vector<RecallEntry>{{"memory", "- likes \xef\xbf\xbd cats"}}));
}

} // namespace
} // namespace pebblix::memory
