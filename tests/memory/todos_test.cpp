#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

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

// A full list refuses the item with an error its caller logs, never as a duplicate; a
// duplicate is still told as one first. The same for a work's list.
TEST_F(TodosTest, FullListTakesNothingNew) {
  std::filesystem::create_directories(project());
  for (const auto& where : {std::optional<std::filesystem::path>(), std::optional(project())}) {
    const auto list = where ? *where / "todos.md" : global();
    SCOPED_TRACE(list.string());
    write_text(list, std::string(51201, 'z'));
    auto full = add("something new", where);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(),
              list.string() + " 已有 51201 bytes, 满了 (上限 51200 bytes), 这条没有记");
    EXPECT_EQ(read_text(list), std::string(51201, 'z'));
    EXPECT_EQ(add("zzz", where).value(), false) << "a duplicate is told as one";
    write_text(list, std::string(51200, 'z'));
    EXPECT_EQ(add("something new", where).value(), true);
  }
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

// A list too large to read takes no item and is not rewritten: both are errors the caller sees,
// and the list is kept byte for byte. The global list and a work's alike.
TEST_F(TodosTest, AListPastItsBoundIsFullAndNotRewritten) {
  const std::string head = "- boss one\n";
  std::filesystem::create_directories(project());
  for (const auto& where : {std::optional<std::filesystem::path>(), std::optional(project())}) {
    const auto list = where ? *where / "todos.md" : global();
    SCOPED_TRACE(list.string());
    pebblix::test::write_oversized(list, head, kMaxTodosFileBytes + 1);
    stderr_of([&] {
      auto added = add("something new", where);
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), list.string() + " 超过 1048576 bytes 的上限, 这条没有记");
      EXPECT_EQ(render_pending_todos(where, services.paths), "");
      auto done = complete_todo("boss", where, services.paths);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), list.string() + " 超过 1048576 bytes 的上限, 没有改");
    });
    EXPECT_EQ(std::filesystem::file_size(list), kMaxTodosFileBytes + 1);
    EXPECT_EQ(read_text(list).substr(0, head.size()), head);
    std::filesystem::remove(global());
  }
}

// Another program writes a line into the list while it is rewritten (the seam writes it as
// `echo … >> todos.md` would, once): after the read, and after the last check right before the
// rename. Every line stays, the other program's and the item's, and an item done is gone.
TEST_F(TodosTest, ALineWrittenWhileTheListIsRewrittenIsKept) {
  namespace fs = std::filesystem;
  const std::string theirs = "- (2025-03-01 09:31 UTC) 孩子自己写的一条";
  struct Row {
    const char* name;
    bool in_work;
    std::function<void()> act;
    // The list's lines after the other program wrote after the read (the list is read again),
    // and before the rename (its line carried into the new list).
    std::vector<std::string> after_read, after_check;
  };
  const std::string added = "- (2025-03-01 09:30 UTC) add a boss";
  const std::vector<Row> rows = {
      {"an item added to a work's list",
       true,
       [&] { EXPECT_EQ(add("add a boss", project()), true); },
       {"- keep", "- milk", theirs, added},
       {"- keep", "- milk", added, theirs}},
      {"an item done in a work's list",
       true,
       [&] { EXPECT_EQ(complete_todo("milk", project(), services.paths).value(), 1u); },
       {"- keep", theirs},
       {"- keep", theirs}},
      {"an item done in the global list",
       false,
       [&] { EXPECT_EQ(complete_todo("milk", {}, services.paths).value(), 1u); },
       {"- keep", theirs},
       {"- keep", theirs}},
  };
  for (const auto stage : {ListRewriteStage::Read, ListRewriteStage::Checked}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) +
                   (stage == ListRewriteStage::Read ? ", after the read" : ", before the rename"));
      fs::remove_all(project());
      fs::create_directories(project());
      const fs::path list = row.in_work ? project() / "todos.md" : global();
      write_text(list, "- keep\n- milk\n");
      bool wrote = false;
      set_list_rewrite_seam([&](ListRewriteStage at, const fs::path& file) {
        if (at != stage || wrote || file != list)
          return;
        wrote = true;
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string line = theirs + "\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
      });
      row.act();
      set_list_rewrite_seam({});
      EXPECT_TRUE(wrote);
      std::string want;
      for (const auto& l : stage == ListRewriteStage::Read ? row.after_read : row.after_check)
        want += l + "\n";
      EXPECT_EQ(read_text(list), want);
    }
  }
  fs::remove(global());
}

// A list that cannot be read (here a file of mode 0200 to a thread without the capabilities to
// pass by a mode) is no error: the item is appended to it, with no test of duplicates or size,
// and what the list held stays.
TEST_F(TodosTest, AListThatCannotBeReadTakesTheItemUntested) {
  namespace fs = std::filesystem;
  fs::create_directories(project());
  for (const fs::path& list : {global(), project() / "todos.md"}) {
    SCOPED_TRACE(list.string());
    write_text(list, "- (2025-02-01 08:00 UTC) add a boss\n");
    ASSERT_EQ(::chmod(list.c_str(), 0200), 0);
    const auto where = list == global() ? std::optional<fs::path>() : std::optional(project());
    bool unreadable = false;
    std::expected<bool, std::string> r;
    std::thread([&] {
      __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct d[2]{};
      if (::syscall(SYS_capget, &h, d) == 0) {
        d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        (void)::syscall(SYS_capset, &h, d);
      }
      const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
      unreadable = fd < 0 && errno == EACCES;
      if (fd >= 0)
        ::close(fd);
      r = add("add a boss", where);
    }).join();
    if (!unreadable)
      GTEST_SKIP() << "this process reads a file of mode 0200";
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_text(list),
              "- (2025-02-01 08:00 UTC) add a boss\n- (2025-03-01 09:30 UTC) add a boss\n");
    EXPECT_EQ(fs::status(list).permissions() & fs::perms::all, fs::perms(0200));
  }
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
