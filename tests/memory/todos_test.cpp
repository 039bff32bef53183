#include <gtest/gtest.h>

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

} // namespace
} // namespace pebblix::memory
