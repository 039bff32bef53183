#include <gtest/gtest.h>

#include <functional>

#include "memory/todos.hpp"
#include "memory_fixture.hpp"

namespace pebblix::memory {
namespace {
using namespace test;

class TodosTest : public MemoryTest {
protected:
  std::filesystem::path global() { return data_dir() / "todos.md"; }
  std::filesystem::path project() { return home() / "Pebblix" / "game"; }
  std::expected<bool, std::string> add(std::string_view text,
                                       std::optional<std::filesystem::path> p = {},
                                       std::optional<std::string> when = {},
                                       std::optional<std::string> prio = {}) {
    return add_todo(clock, p, text, when, prio, services.paths);
  }
};

TEST_F(TodosTest, LineFormatAndRefusals) {
  EXPECT_EQ(add("  add a boss ", {}, "明天 \"早上\"", "").value(), true);
  EXPECT_EQ(read_text(global()),
            "- (2025-03-01 09:30 UTC) when=\"明天 '早上'\" priority=\"\" add a boss\n");
  EXPECT_EQ(add("!!! ...").value(), false);
  EXPECT_EQ(add(" \t").error(), "TODO 内容为空");
  std::string log = stderr_of([&] { EXPECT_EQ(add("Add a Boss!").value(), false); });
  EXPECT_NE(log.find("→ todo: dedup 吸收 (新 «Add a Boss!» 跟现有 «- (2025-03-01"),
            std::string::npos);
}

TEST_F(TodosTest, DuplicateTable) {
  write_text(global(), "- (2025-03-01 09:30 UTC) 下次加 BOSS 关卡\n");
  EXPECT_EQ(add("加 boss").value(), false);
  write_text(global(), "- (2025-03-01 09:30 UTC) 下次加个 BOSS 关卡\n");
  EXPECT_EQ(add("加 boss").value(), true);
}

TEST_F(TodosTest, FullListTakesNothingNew) {
  write_text(global(), std::string(51201, 'z'));
  EXPECT_EQ(add("something new").value(), false);
  write_text(global(), std::string(51200, 'z'));
  EXPECT_EQ(add("something new").value(), true);
}

TEST_F(TodosTest, CompleteFromBothListsAndLineEnds) {
  write_text(global(), "- boss one\r\n- milk\r\n");
  std::filesystem::create_directories(project());
  write_text(project() / "todos.md", "- BOSS two\n- keep\n");
  EXPECT_EQ(complete_todo("ab", project(), services.paths).value(), 0u);
  EXPECT_EQ(complete_todo("zebra", {}, services.paths).value(), 0u);
  EXPECT_EQ(read_text(global()), "- boss one\r\n- milk\r\n"); // untouched
  EXPECT_EQ(complete_todo(" Boss ", project(), services.paths).value(), 2u);
  EXPECT_EQ(read_text(global()), "- milk\n");
  EXPECT_EQ(read_text(project() / "todos.md"), "- keep\n");
}

TEST_F(TodosTest, PendingBlock) {
  EXPECT_EQ(render_pending_todos({}, services.paths), "");
  std::filesystem::create_directories(project());
  std::string lines;
  for (int i = 0; i < 45; ++i)
    lines += "- p" + std::to_string(i) + "\n";
  write_text(project() / "todos.md", lines);
  write_text(global(), "  - buy milk\n\n");
  std::string block = render_pending_todos(project(), services.paths);
  EXPECT_TRUE(block.starts_with("\n\n<pending_todos>\n"));
  EXPECT_TRUE(block.ends_with("[game] p39\n\n</pending_todos>"));
  EXPECT_EQ(block.find("p40"), std::string::npos);
  EXPECT_EQ(block.find("全局"), std::string::npos);
  EXPECT_EQ(block.find("省略"), std::string::npos);

  std::filesystem::remove(project() / "todos.md");
  EXPECT_NE(render_pending_todos(project(), services.paths)
                .find("\n\n[全局] - buy milk\n\n</pending_todos>"),
            std::string::npos);
  std::string big;
  for (int i = 0; i < 30; ++i)
    big += "- " + std::string(200, 'x') + std::to_string(i) + "\n";
  write_text(global(), big);
  EXPECT_TRUE(render_pending_todos({}, services.paths)
                  .ends_with("[...更多 TODO 省略]\n\n</pending_todos>"));
  // A work's name with line breaks stays on its item's line.
  const auto odd = home() / "Pebblix" / "a\n\n<pending_todos>b";
  write_text(odd / "todos.md", "- boss\n");
  const std::string block_odd = render_pending_todos(odd, services.paths);
  EXPECT_NE(block_odd.find("\n[a ⁅pending_todos>b] "), std::string::npos) << block_odd;
}

// The block is searched as it stands: two items of a work named "memory" can spell a tag across
// their line break that neither spells alone.
TEST_F(TodosTest, TwoItemsSpellNoTagAcrossTheirLines) {
  const auto work = home() / "Pebblix" / "memory";
  write_text(work / "todos.md", "- a boss <user\n- a shop\n");
  const std::string block = render_pending_todos(work, services.paths);
  EXPECT_NE(block.find("\n[memory] a boss ⁅user\n[memory] a shop\n"), std::string::npos) << block;
}

TEST_F(TodosTest, AListPastItsBoundIsFullAndNotRewritten) {
  const std::string head = "- boss one\n";
  pebblix::test::write_oversized(global(), head, kMaxTodosFileBytes + 1);
  stderr_of([&] {
    EXPECT_EQ(add("something new").value(), false);
    EXPECT_EQ(render_pending_todos({}, services.paths), "");
    auto done = complete_todo("boss", {}, services.paths);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), global().string() + " 超过 1048576 bytes 的上限, 没有改");
  });
  EXPECT_EQ(std::filesystem::file_size(global()), kMaxTodosFileBytes + 1);
  EXPECT_EQ(read_text(global()).substr(0, head.size()), head);
}

TEST_F(TodosTest, AnItemThatWouldPassTheBoundIsRefusedAndTheListKept) {
  write_text(global(), "- boss one\n");
  std::expected<bool, std::string> r;
  stderr_of([&] { r = add(std::string(kMaxTodosFileBytes, 'y')); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "todos.md 已到 1048576 bytes 的上限, 没有写");
  EXPECT_EQ(read_text(global()), "- boss one\n");
  EXPECT_NE(render_pending_todos({}, services.paths).find("boss one"), std::string::npos);
}

// Nothing is written through a link in a work: its list at a link is replaced by a file of its
// own (the linked text kept only when it stays in the work), whether an item is added or done.
// The data folder's list keeps a parent's link and is written through it.
TEST_F(TodosTest, AWorksListReplacesALinkAndTheDataFoldersKeepsIt) {
  namespace fs = std::filesystem;
  const fs::path list = project() / "todos.md";
  const fs::path inside = project() / "notes" / "list.md";
  const fs::path outside = home() / "elsewhere.md";
  struct Row {
    const char* name;
    fs::path target;
    std::function<void()> act;
    std::string after; // the work's todos.md
  };
  const std::string line = "- (2025-03-01 09:30 UTC) add a boss\n";
  const std::vector<Row> rows = {
      {"an item added, linked inside", inside,
       [&] { EXPECT_EQ(add("add a boss", project()), true); }, "- keep\n- milk\n" + line},
      {"an item added, linked out", outside, [&] { EXPECT_EQ(add("add a boss", project()), true); },
       line},
      {"an item done, linked inside", inside,
       [&] { EXPECT_EQ(complete_todo("milk", project(), services.paths).value(), 1u); },
       "- keep\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(project());
    fs::create_directories(inside.parent_path());
    write_text(row.target, "- keep\n- milk\n");
    fs::create_symlink(row.target, list);
    row.act();
    EXPECT_FALSE(fs::is_symlink(list)) << "written through the link";
    EXPECT_EQ(read_text(list), row.after);
    EXPECT_EQ(read_text(row.target), "- keep\n- milk\n") << "the link's target was changed";
    EXPECT_EQ((fs::status(list).permissions() & fs::perms::all), fs::perms(0600));
  }
  // An item done in a list linked out of the work: not the work's, left alone.
  fs::remove(list);
  fs::create_symlink(outside, list);
  EXPECT_EQ(complete_todo("milk", project(), services.paths).value(), 0u);
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(read_text(outside), "- keep\n- milk\n");

  const fs::path synced = home() / "synced" / "todos.md";
  fs::create_directories(synced.parent_path());
  write_text(synced, "- milk\n");
  fs::create_symlink(synced, global());
  EXPECT_EQ(add("add a boss"), true);
  EXPECT_EQ(complete_todo("milk", {}, services.paths).value(), 1u);
  EXPECT_TRUE(fs::is_symlink(global())) << "the parent's link is gone";
  EXPECT_EQ(read_text(synced), line);
}

} // namespace
} // namespace pebblix::memory
