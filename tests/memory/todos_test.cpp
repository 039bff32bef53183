#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "memory/pending_todos.hpp"
#include "memory/todos.hpp"
#include "memory_fixture.hpp"
#include "support/processes.hpp"

namespace pebblix::memory {
namespace {
using namespace test;
using namespace std::chrono_literals;

class TodosTest : public MemoryTest {
protected:
  std::filesystem::path global() { return data_dir() / "todos.md"; }
  std::filesystem::path project() { return home() / "Pebblix" / "game"; }
  std::expected<bool, std::string> add(std::string_view text,
                                       std::optional<std::filesystem::path> p = {},
                                       std::optional<std::string> when = {},
                                       std::optional<std::string> prio = {},
                                       const ListRewriteSeam& seam = {}) {
    return add_todo(clock, p, text, when, prio, services.paths, seam);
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
// rename. Every line stays, the other program's and the item's, and an item done is gone. A list
// made where none stood never replaces one the other program made meanwhile.
TEST_F(TodosTest, ALineWrittenWhileTheListIsRewrittenIsKept) {
  namespace fs = std::filesystem;
  const std::string theirs = "- (2025-03-01 09:31 UTC) 孩子自己写的一条";
  enum class At { Work, WorkLinkedInside, WorkNone, Global };
  struct Row {
    const char* name;
    At at;
    std::function<void(const ListRewriteSeam&)> act;
    // The list's lines after the other program wrote after the read (the list is read again),
    // and before the rename (its line carried into the new list).
    std::vector<std::string> after_read, after_check;
  };
  const std::string added = "- (2025-03-01 09:30 UTC) add a boss";
  const std::vector<Row> rows = {
      {"an item added to a work's list at a link",
       At::WorkLinkedInside,
       [&](const ListRewriteSeam& seam) {
         EXPECT_EQ(add("add a boss", project(), {}, {}, seam), true);
       },
       {"- keep", "- milk", theirs, added},
       {"- keep", "- milk", added, theirs}},
      {"an item added to a work with no list",
       At::WorkNone,
       [&](const ListRewriteSeam& seam) {
         EXPECT_EQ(add("add a boss", project(), {}, {}, seam), true);
       },
       {theirs, added},
       {theirs, added}},
      {"an item done in a work's list",
       At::Work,
       [&](const ListRewriteSeam& seam) {
         EXPECT_EQ(complete_todo("milk", project(), services.paths, seam).value(), 1u);
       },
       {"- keep", theirs},
       {"- keep", theirs}},
      {"an item done in the global list",
       At::Global,
       [&](const ListRewriteSeam& seam) {
         EXPECT_EQ(complete_todo("milk", {}, services.paths, seam).value(), 1u);
       },
       {"- keep", theirs},
       {"- keep", theirs}},
  };
  for (const auto stage : {ListRewriteStage::Read, ListRewriteStage::Checked}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) +
                   (stage == ListRewriteStage::Read ? ", after the read" : ", before the rename"));
      fs::remove_all(project());
      fs::create_directories(project());
      const fs::path list = row.at == At::Global ? global() : project() / "todos.md";
      if (row.at == At::WorkLinkedInside) {
        write_text(project() / "notes" / "list.md", "- keep\n- milk\n");
        fs::create_symlink(project() / "notes" / "list.md", list);
      } else if (row.at != At::WorkNone) {
        write_text(list, "- keep\n- milk\n");
      }
      bool wrote = false;
      const ListRewriteSeam seam = [&](ListRewriteStage at, const fs::path& file) {
        if (at != stage || wrote || file != list)
          return;
        wrote = true;
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string line = theirs + "\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
      };
      row.act(seam);
      EXPECT_TRUE(wrote);
      std::string want;
      for (const auto& l : stage == ListRewriteStage::Read ? row.after_read : row.after_check)
        want += l + "\n";
      EXPECT_EQ(read_text(list), want);
    }
  }
  fs::remove(global());
}

// An item is told as written only when the list holds it as read back: a program that rewrites
// the list from what it read before the item came (as an editor saving does) drops the line
// once, and the item is written again; one that drops it every time gets the item refused with
// an error, which the log shows, never as written. The global list and a work's alike.
TEST_F(TodosTest, AnItemIsWrittenOnlyWhenTheListHoldsItReadBack) {
  namespace fs = std::filesystem;
  const std::string editors = "- keep\n- 编辑器里改过的一条\n";
  fs::create_directories(project());
  for (const auto& where : {std::optional<fs::path>(), std::optional(project())}) {
    const auto list = where ? *where / "todos.md" : global();
    for (const bool every_time : {false, true}) {
      SCOPED_TRACE(list.string() + (every_time ? ", dropped every time" : ", dropped once"));
      write_text(list, "- keep\n");
      int dropped = 0;
      const ListRewriteSeam seam = [&](ListRewriteStage at, const fs::path& file) {
        if (at != ListRewriteStage::Written || file != list || (dropped > 0 && !every_time))
          return;
        ++dropped;
        const fs::path saved = file.string() + ".saved";
        write_text(saved, editors);
        fs::rename(saved, file);
      };
      auto r = add("add a boss", where, {}, {}, seam);
      if (every_time) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), list.string() + " 写上又被别的程序改掉了, 这条没有记");
        EXPECT_EQ(read_text(list), editors);
      } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(*r);
        EXPECT_EQ(dropped, 1);
        EXPECT_EQ(read_text(list), editors + "- (2025-03-01 09:30 UTC) add a boss\n");
      }
    }
  }
  fs::remove(global());
}

// The program that loses nothing of the list: another process appends a line to a work's list
// every 2 ms, opening it to append as `echo … >> todos.md` does, while twelve to-dos are added,
// each once a further line of the other's has come. Every to-do is written and in the list once,
// and every line of the other process is in it, in its order.
TEST_F(TodosTest, ToDosAddedWhileAnotherProgramAppendsAreAllInTheList) {
  namespace fs = std::filesystem;
  fs::create_directories(project());
  const fs::path list = project() / "todos.md";
  const std::string path = list.string();
  // An end whatever happens here, and the list stays far from full.
  constexpr int kTheirsAtMost = 2000;
  int stop[2], told[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only calls that are safe after a fork: no allocation.
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    int n = 0;
    char c;
    for (; n < kTheirsAtMost && ::read(stop[0], &c, 1) < 0; ++n) {
      char line[32] = "- theirs ";
      size_t len = 9;
      char digits[12];
      int d = 0;
      for (int v = n; d == 0 || v > 0; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
      while (d > 0)
        line[len++] = digits[--d];
      line[len++] = '\n';
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, line, len);
        ::close(fd);
      }
      const timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
    }
    (void)!::write(told[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(stop[0]);
  ::close(told[1]);
  auto theirs_so_far = [&] {
    std::error_code ec;
    const std::string text = fs::exists(list, ec) ? read_text(list) : "";
    size_t n = 0;
    for (size_t at = text.find("- theirs "); at != std::string::npos;
         at = text.find("- theirs ", at + 1))
      ++n;
    return n;
  };
  std::vector<std::string> ours;
  for (int i = 0; i < 12; ++i) {
    const size_t before = theirs_so_far();
    ASSERT_TRUE(pebblix::test::wait_until(
        [&] { return theirs_so_far() > before || !pebblix::test::process_running(pid); }, 30s));
    ours.push_back("记下第" + std::to_string(i + 1) + "件事");
    auto r = add(ours.back(), project());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r) << ours.back();
  }
  ::close(stop[1]);
  int theirs = 0;
  EXPECT_EQ(::read(told[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  ::close(told[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string text = read_text(list);
  for (const auto& item : ours) {
    const std::string line = "- (2025-03-01 09:30 UTC) " + item + "\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << item << " is not in the list";
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << item << " is in it twice";
  }
  size_t from = 0;
  for (int n = 0; n < theirs; ++n) {
    const size_t at = text.find("- theirs " + std::to_string(n) + "\n", from);
    ASSERT_NE(at, std::string::npos) << "the other process's line " << n << " is lost";
    from = at;
  }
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
