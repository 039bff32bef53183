// The works index against the walks it stands in for: the same bytes of both prompt blocks and
// the same snapshot after every kind of change, made through the file system behind its back.
#include "works/works_index.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/unique_fd.hpp"
#include "support/temp_home.hpp"
#include "works/prompt_blocks.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::write_text;

constexpr int64_t kNow = 1'740'821'400;

fs::path outside() {
  return pebblix::test::current_home().home() / "outside";
}

// Works of every kind the blocks tell apart, with times set (some equal, so the directory order
// decides between them).
void make_root() {
  fs::path a = make_work("20250301_alpha");
  write_text(a / "review.md", "# alpha\n- 会跳的小恐龙\n");
  fs::path b = make_work("20250302_beta");
  write_text(b / "assets" / "img" / "hero.png", "png");
  fs::path g = root() / "gamma";
  write_text(g / "review.md", "# gamma, no page\n");
  write_text(root() / "notes.txt", "not a work");
  fs::path d = make_work("deep");
  fs::path eight = d;
  for (int i = 0; i < 8; ++i)
    eight /= "d" + std::to_string(i);
  write_text(eight / "ok.txt", "x");
  write_text(eight / "d8" / "too-deep.txt", "x");
  write_text(outside() / "index.html", "<html></html>");
  write_text(outside() / "review.md", "# outside\n");
  fs::create_directory_symlink(a, root() / "linked-alpha");
  fs::create_directory_symlink(outside(), root() / "linked-out");
  for (const auto& p : {a / "index.html", a / "review.md", b / "index.html", g / "review.md",
                        d / "index.html", eight / "ok.txt"})
    set_mtime(p, kNow - 7200);
  for (const auto& p : {a, b, g, d})
    set_mtime(p, kNow - 3 * 86400);
}

class WorksIndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(works_root_dir(paths()).has_value());
    make_root();
  }

  void expect_as_the_walks() {
    const std::optional<std::string> current = (root() / "20250301_alpha").string();
    EXPECT_EQ(index.recent_works_block(root(), 8, clock), recent_works_block(root(), 8, clock));
    EXPECT_EQ(index.recent_works_block(root(), 2, clock), recent_works_block(root(), 2, clock));
    EXPECT_EQ(index.project_reviews_block(root(), std::nullopt),
              project_reviews_block(root(), std::nullopt));
    EXPECT_EQ(index.project_reviews_block(root(), current), project_reviews_block(root(), current));
    EXPECT_EQ(index.snapshot(root()), snapshot_project_mtimes(root()));
  }

  platform::FixedClock clock{platform::from_unix_seconds(kNow)};
  WorksIndex index;
};

TEST_F(WorksIndexTest, GivesWhatTheWalksGiveAfterEveryChange) {
  const fs::path a = root() / "20250301_alpha";
  const fs::path b = root() / "20250302_beta";
  struct Change {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"a page rewritten in place",
       [&] {
         std::ofstream(a / "index.html", std::ios::app) << "<p>more</p>";
         set_mtime(a / "index.html", kNow - 60);
       }},
      {"a folder's own time set", [&] { set_mtime(b, kNow - 30); }},
      {"a review rewritten in place",
       [&] { std::ofstream(a / "review.md", std::ios::app) << "- 加了音效\n"; }},
      {"a review written by rename",
       [&] {
         write_text(b / "review.md.tmp", "# beta\n- 三个关卡\n");
         fs::rename(b / "review.md.tmp", b / "review.md");
       }},
      {"a review removed", [&] { fs::remove(a / "review.md"); }},
      {"a page removed", [&] { fs::remove(a / "index.html"); }},
      {"a page put back", [&] { write_text(a / "index.html", "<html>again</html>"); }},
      {"a new work",
       [&] {
         make_work("20250303_new");
         set_mtime(root() / "20250303_new", kNow - 10);
       }},
      {"a work removed", [&] { fs::remove_all(root() / "20250303_new"); }},
      {"a work renamed", [&] { fs::rename(root() / "deep", root() / "20250304_deeper"); }},
      {"a file three folders down",
       [&] {
         write_text(a / "x" / "y" / "z" / "new.js", "1");
         set_mtime(a / "x" / "y" / "z" / "new.js", kNow + 100);
       }},
      {"a file changed eight folders down",
       [&] {
         fs::path p = root() / "20250304_deeper";
         for (int i = 0; i < 8; ++i)
           p /= "d" + std::to_string(i);
         set_mtime(p / "ok.txt", kNow + 200);
         set_mtime(p / "d8" / "too-deep.txt", kNow + 900); // below the depth: no part of it
       }},
      {"a folder moved from one work into another, then written in",
       [&] {
         fs::rename(b / "assets", a / "assets-from-beta");
         write_text(a / "assets-from-beta" / "img" / "late.png", "png");
         set_mtime(a / "assets-from-beta" / "img" / "late.png", kNow + 300);
       }},
      {"the moved folder written in again, a turn later",
       [&] {
         write_text(a / "assets-from-beta" / "img" / "later.png", "png");
         set_mtime(a / "assets-from-beta" / "img" / "later.png", kNow + 350);
       }},
      {"a folder review.md.d at the top of a work",
       [&] {
         write_text(b / "review.md.d" / "part.txt", "x");
         set_mtime(b / "review.md.d" / "part.txt", kNow + 400);
       }},
      {"a work replaced by a link",
       [&] {
         fs::remove_all(root() / "gamma");
         fs::create_directory_symlink(b, root() / "gamma");
       }},
      {"a link's target written in", [&] { write_text(outside() / "review.md", "# changed\n"); }},
      {"a link turned to another target",
       [&] {
         fs::remove(root() / "linked-alpha");
         fs::create_directory_symlink(root() / "20250304_deeper", root() / "linked-alpha");
       }},
      {"a file's time put back into the past",
       [&] { set_mtime(a / "x" / "y" / "z" / "new.js", 5); }},
      {"a folder of a work removed", [&] { fs::remove_all(a / "x"); }},
      {"the root replaced",
       [&] {
         fs::rename(root(), root().string() + ".old");
         make_work("20250305_fresh");
         write_text(root() / "20250305_fresh" / "review.md", "# fresh\n");
       }},
      {"a work of the new root written in",
       [&] { write_text(root() / "20250305_fresh" / "review.md", "# fresh, again\n"); }},
  };
  expect_as_the_walks();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    expect_as_the_walks();
  }
}

// A plain work whose review.md is a link: the review's time and being are its target's, which
// may change where no watch of the work sees it.
TEST_F(WorksIndexTest, AuditALinkedReviewFollowsItsTarget) {
  const fs::path a = root() / "20250301_alpha";
  const fs::path linker = make_work("linker");
  fs::create_symlink(a / "review.md", linker / "review.md");
  const fs::path out = make_work("linked-outside");
  fs::create_symlink(outside() / "review.md", out / "review.md");
  const fs::path dangling = make_work("dangling");
  fs::create_symlink(root() / "none" / "review.md", dangling / "review.md");
  struct Change {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"the target written, newest of all",
       [&] {
         std::ofstream(a / "review.md", std::ios::app) << "- 加了音效\n";
         set_mtime(a / "review.md", kNow + 500);
       }},
      {"the target's time put back", [&] { set_mtime(a / "review.md", kNow - 90000); }},
      {"a target outside the root written",
       [&] {
         write_text(outside() / "review.md", "# outside, changed\n");
         set_mtime(outside() / "review.md", kNow + 900);
       }},
      {"the target removed", [&] { fs::remove(a / "review.md"); }},
      {"the target put back", [&] { write_text(a / "review.md", "# alpha again\n"); }},
      {"the target replaced by a folder",
       [&] {
         fs::remove(a / "review.md");
         fs::create_directory(a / "review.md");
       }},
      {"a dangling link's target made",
       [&] {
         write_text(root() / "none" / "review.md", "# none\n");
         set_mtime(root() / "none" / "review.md", kNow + 1000);
       }},
      {"a link replaced by a file",
       [&] {
         fs::remove(linker / "review.md");
         write_text(linker / "review.md", "# linker\n");
       }},
  };
  expect_as_the_walks();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    expect_as_the_walks();
  }
}

// More events than the kernel queues between two turns: what was lost is read again.
// A flood in a folder the index watches overflows its queue: the rewrite after it is lost with
// the rest of the events, and the index, told of the overflow, reads everything again. A second
// watcher of the same folder shows that the queue did overflow.
TEST_F(WorksIndexTest, AnOverflowOfEventsIsReadAgain) {
  long queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > 100000)
    GTEST_SKIP() << "the kernel queues " << queued << " events";
  const fs::path many = root() / "20250302_beta" / "many";
  fs::create_directories(many);
  // The index has seen the new folder and watches it from now on.
  expect_as_the_walks();
  platform::UniqueFd witness(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(witness);
  ASSERT_GE(
      ::inotify_add_watch(witness.get(), many.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE), 0);
  // Each new file is three events: created, modified, closed.
  for (long i = 0; i <= queued / 2; ++i)
    std::ofstream(many / std::to_string(i)) << "x";
  set_mtime(many / "0", kNow + 1000);
  // Changes the lost events alone would tell: another work's review and page become the newest.
  write_text(root() / "20250301_alpha" / "review.md", "# rewritten\n");
  set_mtime(root() / "gamma" / "review.md", kNow + 5000);
  set_mtime(root() / "deep" / "index.html", kNow + 4000);
  bool overflowed = false;
  alignas(struct inotify_event) char buf[64 * 1024];
  for (ssize_t n; !overflowed && (n = ::read(witness.get(), buf, sizeof buf)) > 0;)
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
      overflowed = overflowed || (ev->mask & IN_Q_OVERFLOW) != 0;
      p += sizeof(struct inotify_event) + ev->len;
    }
  ASSERT_TRUE(overflowed) << "the flood did not fill a queue of " << queued << " events";
  expect_as_the_walks();
}

// The project a turn worked on, found from the snapshots before and after it, with a change made
// between the turns that the program did not make.
TEST_F(WorksIndexTest, TheTouchedProjectStaysExact) {
  const fs::path a = root() / "20250301_alpha";
  const fs::path b = root() / "20250302_beta";
  // Turn one: the agent writes three folders down in alpha.
  ProjectSnapshot before = index.snapshot(root());
  write_text(a / "src" / "game" / "level.js", "1");
  set_mtime(a / "src" / "game" / "level.js", kNow);
  ProjectSnapshot after = index.snapshot(root());
  EXPECT_EQ(after, snapshot_project_mtimes(root()));
  EXPECT_EQ(latest_modified_project(before, after, paths()), a);

  // Between the turns, someone else changes beta's picture.
  set_mtime(b / "assets" / "img" / "hero.png", kNow + 50);

  // Turn two: the agent writes nothing; beta's change came before the turn and is not its.
  before = index.snapshot(root());
  EXPECT_EQ(before, snapshot_project_mtimes(root()));
  after = index.snapshot(root());
  EXPECT_EQ(latest_modified_project(before, after, paths()), std::nullopt);

  // Turn three: the agent writes a new file into beta, and touches alpha to an older time.
  before = index.snapshot(root());
  write_text(b / "assets" / "sfx.mp3", "mp3");
  set_mtime(b / "assets" / "sfx.mp3", kNow + 60);
  set_mtime(a / "src" / "game" / "level.js", kNow + 55);
  after = index.snapshot(root());
  EXPECT_EQ(after, snapshot_project_mtimes(root()));
  EXPECT_EQ(latest_modified_project(before, after, paths()), b);
}

} // namespace
} // namespace pebblix::works
