/*
 * Checks the code that turns a root folder of small works into text blocks for a prompt, along
 * with its helpers for names, ages, snapshots of times, mentioned projects and leftover files. The
 * tests build real folders under a test home, give files and folders fixed times, then compare the
 * returned text, path or map. Times are set after the files are written, since a write would
 * replace them. Blocks that show ages take a fixed clock, so the expected text does not depend on
 * when the tests run.
 */
#include "works/prompt_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "platform/text.hpp"
#include "support/temp_home.hpp"
#include "works/touched_projects.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::write_text;
using std::chrono::hours;
using std::chrono::minutes;

constexpr int64_t kNow = 1'740'821'400; // 2025-03-01 09:30:00 UTC

TEST(DisplayName, Table) {
  // A leading date goes, with any time digits after it, only when it is a real date: "20241315_x"
  // has month 13, so its digits stay and just the separator becomes a space. A bare "20240315" is
  // kept, as dropping the date would leave no name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"20240315_space-game", "space game"},
      {"20240315 143022 space game", "space game"},
      {"20240315_143022_snake", "snake"},
      {"2024-03-15-12_robot", "robot"},
      {"20241315_x", "20241315 x"},
      {"20240315", "20240315"},
      {"my-game", "my game"},
      {"20240315_贪吃蛇", "贪吃蛇"},
  };
  for (const auto& [name, shown] : cases)
    EXPECT_EQ(work_display_name(name), shown) << name;
}

// A folder name with line breaks enters the blocks on one line: each run of breaks a space.
TEST(RecentWorks, AWorkNameIsOneLineInTheBlocks) {
  platform::FixedClock clock(platform::from_unix_seconds(kNow));
  ASSERT_TRUE(works_root_dir(paths()).has_value());
  const fs::path a = make_work("20250301_a\nb");
  write_text(a / "review.md", "r");
  // Set after review.md is written, because adding an entry to a folder updates the folder's own
  // time. Sixty seconds before the clock still reads as "刚刚".
  set_mtime(a, kNow - 60);
  const fs::path c = make_work("20250302_c\r\n\u2028\u2029d\ve\u0085f");
  set_mtime(c, kNow - 120);
  const std::string block = recent_works_block(root(), 8, clock);
  EXPECT_NE(block.find("\n- 刚刚: a b\n- 刚刚: c d e f\n孩子说"), std::string::npos) << block;
  const std::string reviews = project_reviews_block(root(), a.string());
  EXPECT_NE(reviews.find("\n<project name=\"a b\" current=\"1\">\nr\n</project>\n"),
            std::string::npos)
      << reviews;
}

// The limit counts characters, not bytes: "游" takes three bytes in UTF-8, so a cut at 32 bytes
// would fall inside the eleventh one. The ellipsis comes on top of the 32, and a title of exactly
// 32 gets none.
TEST(ShortTitle, CutsAtThirtyTwoCharacters) {
  EXPECT_EQ(short_title(std::string(40, 'a')), std::string(32, 'a') + "…");
  EXPECT_EQ(short_title(std::string(32, 'b')), std::string(32, 'b'));
  EXPECT_EQ(short_title("  hi  "), "hi");
  std::string cjk;
  for (int i = 0; i < 33; ++i)
    cjk += "游";
  std::string cut;
  for (int i = 0; i < 32; ++i)
    cut += "游";
  EXPECT_EQ(short_title(cjk), cut + "…");
}

// Ages round down to whole units: 23 h 59 min is still 23 hours, and 50 h is 2 days. A negative
// age, from a time ahead of the clock, gives "?" and not "刚刚".
TEST(AgeText, Table) {
  EXPECT_EQ(age_text(minutes(59)), "刚刚");
  EXPECT_EQ(age_text(hours(1)), "1 小时前");
  EXPECT_EQ(age_text(hours(23) + minutes(59)), "23 小时前");
  EXPECT_EQ(age_text(hours(24)), "1 天前");
  EXPECT_EQ(age_text(hours(50)), "2 天前");
  EXPECT_EQ(age_text(std::chrono::seconds(-1)), "?");
}

TEST(RecentWorks, NewestFirstWithLimitAndOnlyFoldersWithIndex) {
  platform::FixedClock clock(platform::from_unix_seconds(kNow));
  EXPECT_EQ(recent_works_block(root(), 8, clock), ""); // no root yet
  ASSERT_TRUE(works_root_dir(paths()).has_value());
  EXPECT_EQ(recent_works_block(root(), 8, clock), "");
  // The dates in the names rise while the folder times fall, so sorting by name would put w0 far
  // from the top. Only the folder time gives the expected order.
  for (int i = 0; i < 10; ++i) {
    fs::path d = make_work("2025030" + std::to_string(i % 9 + 1) + "_w" + std::to_string(i));
    // Steps of five hours: w1 is 5 h old, w7 is 35 h and so "1 天前", and w8 at 40 h is the ninth,
    // one past the limit of 8.
    set_mtime(d, kNow - i * 3600 * 5);
  }
  // Neither this folder nor the loose file gets a set time, so both carry the time of the run,
  // later than w0's. If either were listed it would come first and break the check on how the
  // block starts.
  fs::create_directories(root() / "no-index");
  write_text(root() / "loose.html", "x");
  std::string block = recent_works_block(root(), 8, clock);
  EXPECT_TRUE(block.starts_with("\n\n<recent_works>\n孩子最近做过的小作品 (子目录名 — "
                                "按时间倒序):\n- 刚刚: w0\n- 5 小时前: w1\n"))
      << block;
  EXPECT_NE(block.find("- 1 天前: w7\n孩子说\"上次那个\""), std::string::npos) << block;
  EXPECT_EQ(block.find("w8"), std::string::npos);
  // Searched with a space, because the display name turns the hyphen of "no-index" into one.
  EXPECT_EQ(block.find("no index"), std::string::npos);
  EXPECT_TRUE(block.ends_with("再决定改/复用.\n</recent_works>"));
}

TEST(ProjectReviews, CurrentFirstThenNewestAtMostThree) {
  ASSERT_TRUE(works_root_dir(paths()).has_value());
  auto review = [](const std::string& name, const std::string& text, int64_t t) {
    fs::path d = make_work(name);
    write_text(d / "review.md", text);
    // Reviews are ranked by the time of review.md itself, so that file's time is set here, not the
    // folder's.
    set_mtime(d / "review.md", t);
    return d;
  };
  // Older than all the other reviews, yet expected first. Its text is trimmed and then cut to 4000
  // characters, where the others are cut to 1500.
  fs::path cur = review("20250101_current", "  " + std::string(5000, 'c') + "  ", kNow - 1000);
  review("20250102_newer", std::string(2000, 'n'), kNow);
  review("20250103_mid", "mid review", kNow - 10);
  review("20250104_old", "old review", kNow - 100);
  // As new as the newest review but only whitespace, so it must not use up one of the three
  // places; "mid" would drop out if it did.
  review("20250105_blank", " \n\t ", kNow);
  // The extra "." makes the path differ as a string from the listed folder, so the current project
  // has to be matched by the folder it leads to.
  std::string block = project_reviews_block(root(), (root() / "." / "20250101_current").string());
  EXPECT_TRUE(block.starts_with("\n\n<project_reviews>\n孩子可能有多个项目"));
  size_t a = block.find("<project name=\"current\" current=\"1\">\n" + std::string(4000, 'c') +
                        "\n</project>\n");
  size_t b = block.find("<project name=\"newer\">\n" + std::string(1500, 'n') + "\n</project>\n");
  size_t c = block.find("<project name=\"mid\">\nmid review\n</project>\n</project_reviews>");
  ASSERT_NE(a, std::string::npos) << block.substr(0, 400);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(block.find("old review"), std::string::npos);
  EXPECT_EQ(block.find("blank"), std::string::npos);
  (void)cur;
}

// Only the newest reviews are read, so one that cannot be shown must make room for the next
// newest, and the current project's comes first however old it is.
TEST(ProjectReviews, AReviewThatCannotBeShownMakesRoomForTheNextNewest) {
  ASSERT_TRUE(works_root_dir(paths()).has_value());
  const fs::path outside = pebblix::test::current_home().home() / "elsewhere";
  write_text(outside / "secret.md", "OUTSIDE");
  auto review = [](const std::string& name, const std::string& text, int64_t t) {
    fs::path d = make_work(name);
    write_text(d / "review.md", text);
    set_mtime(d / "review.md", t);
    return d;
  };
  review("20250101_bad-bytes", "bad \xff review", kNow);
  review("20250102_blank", " \n ", kNow - 1);
  fs::path linked = make_work("20250103_linked");
  // This review.md is a link to a file outside the root, so the project has an index but no review
  // that may be shown.
  fs::create_symlink(outside / "secret.md", linked / "review.md");
  review("20250104_second", "second review", kNow - 3);
  review("20250105_third", "third review", kNow - 4);
  review("20250106_fourth", "fourth review", kNow - 5);
  review("20250107_cur", "current review", kNow - 500);
  std::string block = project_reviews_block(root(), (root() / "20250107_cur").string());
  // The trailing space in "<project " skips the "<project_reviews>" tag, so the comparison covers
  // the whole rest of the block and an extra entry anywhere would fail it.
  EXPECT_EQ(block.substr(block.find("<project ")),
            "<project name=\"cur\" current=\"1\">\ncurrent review\n</project>\n"
            "<project name=\"second\">\nsecond review\n</project>\n"
            "<project name=\"third\">\nthird review\n</project>\n</project_reviews>");
  // With no current project, "cur" is ranked by age like the rest, and its place goes to "fourth",
  // which is 495 seconds newer.
  block = project_reviews_block(root(), std::nullopt);
  EXPECT_EQ(block.substr(block.find("<project ")),
            "<project name=\"second\">\nsecond review\n</project>\n"
            "<project name=\"third\">\nthird review\n</project>\n"
            "<project name=\"fourth\">\nfourth review\n</project>\n</project_reviews>");
}

TEST(ProjectReviews, CurrentWithoutReviewGetsTheNote) {
  make_work("20250101_fresh");
  fs::create_directories(pebblix::test::current_home().home() / "outside");
  // The outside folder has an index too, so being outside the root is all that rules it out.
  write_text(pebblix::test::current_home().home() / "outside" / "index.html", "x");
  EXPECT_EQ(
      project_reviews_block(root(), (pebblix::test::current_home().home() / "outside").string()),
      "");
  EXPECT_EQ(project_reviews_block(root(), (root() / "missing").string()), "");
  std::string block = project_reviews_block(root(), (root() / "20250101_fresh").string());
  EXPECT_NE(
      block.find("<project name=\"fresh\" current=\"1\">\n(这是孩子现在右边 iframe 正开着的作品"),
      std::string::npos)
      << block;
}

// What a folder or file linked out of the root holds never reaches the prompt; links that stay
// inside still count, and a FIFO does not hold the turn.
TEST(PromptBlocks, LinksOutOfTheRootAreNotFollowed) {
  platform::FixedClock clock(platform::from_unix_seconds(kNow));
  const fs::path outside = pebblix::test::current_home().home() / "elsewhere";
  write_text(outside / "index.html", "x");
  write_text(outside / "review.md", "OUTSIDE FOLDER");
  write_text(outside / "secret.md", "OUTSIDE FILE");
  fs::path inside = make_work("20250301_inside");
  write_text(inside / "review.md", "inside review");
  fs::create_directory_symlink(outside, root() / "20250302_linked-out");
  fs::create_directory_symlink(inside, root() / "20250303_alias");
  fs::path file_link = make_work("20250304_file-link");
  fs::create_symlink(outside / "secret.md", file_link / "review.md");
  fs::path fifo = make_work("20250305_fifo");
  // Opening a FIFO to read normally blocks until a writer opens it, and none does here, so a plain
  // read of this review would hang the test.
  ASSERT_EQ(::mkfifo((fifo / "review.md").c_str(), 0644), 0);

  const std::string reviews = project_reviews_block(root(), std::nullopt);
  EXPECT_NE(reviews.find("inside review"), std::string::npos) << reviews;
  // A limit of 20 is above the number of entries, so a name missing from the block was left out on
  // purpose and not cut off.
  const std::string recent = recent_works_block(root(), 20, clock);
  for (const auto& [block, text] : std::vector<std::pair<std::string, std::string>>{
           {reviews, "OUTSIDE"}, {recent, "linked out"}, {reviews, "file link"}, {reviews, "fifo"}})
    EXPECT_EQ(block.find(text), std::string::npos) << text << " in " << block;
  EXPECT_NE(recent.find(": alias\n"), std::string::npos) << recent;
  EXPECT_NE(recent.find(": inside\n"), std::string::npos) << recent;
}

TEST(Snapshot, FindsTheChangedProjectAndIgnoresDeletionsAndDepth) {
  ASSERT_TRUE(works_root_dir(paths()).has_value());
  fs::path a = make_work("a");
  fs::path b = make_work("b");
  set_mtime(a / "index.html", kNow - 100);
  set_mtime(b / "index.html", kNow - 100);
  pebblix::test::write_text(b / "old.txt", "x");
  set_mtime(b / "old.txt", kNow - 100);
  ProjectSnapshot before = snapshot_project_mtimes(root());
  EXPECT_EQ(latest_modified_project(before, before, paths()), std::nullopt);

  // Deleting only: not found. A file three folders deep: found.
  fs::remove(b / "old.txt");
  // Lifts the newest time in "a" from kNow - 100 to kNow. The removal in "b" changes only the
  // folder's time, and its newest file stays at kNow - 100, so "b" does not count as changed.
  pebblix::test::write_text(a / "x" / "y" / "z" / "new.js", "1");
  set_mtime(a / "x" / "y" / "z" / "new.js", kNow);
  ProjectSnapshot after = snapshot_project_mtimes(root());
  EXPECT_EQ(latest_modified_project(before, after, paths()), root() / "a");

  // A new project folder counts from the epoch.
  fs::path c = make_work("c");
  // "c" is not in the earlier snapshot, so its time is compared with zero, while "a" has not moved
  // since then.
  set_mtime(c / "index.html", kNow + 5);
  EXPECT_EQ(latest_modified_project(after, snapshot_project_mtimes(root()), paths()), root() / "c");
}

// A root of many works is walked by several threads: every project still gets its own newest time.
TEST(Snapshot, ARootOfManyWorksGetsEachProjectsOwnTime) {
  const int64_t ns = 1'000'000'000;
  for (int i = 0; i < 600; ++i) {
    fs::path p = make_work("w" + std::to_string(i));
    set_mtime(p / "index.html", 1000 + i);
    if (i % 7 == 0) {
      pebblix::test::write_text(p / "sub" / "late.js", "x");
      set_mtime(p / "sub" / "late.js", 50000 + i);
    }
  }
  ProjectSnapshot snap = snapshot_project_mtimes(root());
  // Checked before the lookups, since operator[] would add a missing project with the value 0 and
  // change the size.
  ASSERT_EQ(snap.size(), 600u);
  for (int i = 0; i < 600; ++i)
    EXPECT_EQ(snap["w" + std::to_string(i)], (i % 7 == 0 ? 50000 + i : 1000 + i) * ns) << i;
}

TEST(Snapshot, DepthLimitAndLinksCountWithTheirOwnTime) {
  fs::path p = make_work("deep");
  set_mtime(p / "index.html", 1000);
  // Builds deep/d0/…/d7. A file in the eighth nested folder is counted, and one in d8, the ninth,
  // is not, so 5000 is expected although 9000 exists.
  fs::path eight = p;
  for (int i = 0; i < 8; ++i)
    eight /= "d" + std::to_string(i);
  pebblix::test::write_text(eight / "ok.txt", "x");
  set_mtime(eight / "ok.txt", 5000);
  pebblix::test::write_text(eight / "d8" / "too-deep.txt", "x");
  set_mtime(eight / "d8" / "too-deep.txt", 9000);
  const int64_t ns = 1'000'000'000;
  // The nested folders were just created and carry the time of the run, so a result of 5000 also
  // shows that a folder's own time is not counted.
  EXPECT_EQ(snapshot_project_mtimes(root())["deep"], 5000 * ns);

  // A link to a newer folder outside counts with its own time only.
  fs::path outside = pebblix::test::current_home().home() / "outside";
  pebblix::test::write_text(outside / "newest.txt", "x");
  set_mtime(outside / "newest.txt", 99999);
  fs::create_symlink(outside, p / "link");
  set_mtime(p / "link", 6000);
  EXPECT_EQ(snapshot_project_mtimes(root())["deep"], 6000 * ns);

  fs::create_directories(root() / "empty");
  EXPECT_EQ(snapshot_project_mtimes(root())["empty"], 0);
}

TEST(FindMentionedProject, LastMentionWins) {
  ASSERT_TRUE(works_root_dir(paths()).has_value());
  make_work("robot");
  make_work("space");
  fs::create_directories(root() / "noindex");
  // The last place a name occurs decides: "space" is last found at offset 22 and "robot" at 11. In
  // the next line "robot" at 10 beats "space" at 0.
  EXPECT_EQ(find_mentioned_project(root(), "space then robot then space!"), root() / "space");
  EXPECT_EQ(find_mentioned_project(root(), "space and robot"), root() / "robot");
  EXPECT_EQ(find_mentioned_project(root(), "noindex only"), std::nullopt);
  EXPECT_EQ(find_mentioned_project(root(), "nothing"), std::nullopt);
}

TEST(FindMentionedProject, EqualOffsetsGoToTheLaterListedFolder) {
  make_work("snake");
  make_work("snake-2");
  // Both names start at the same offset; which one wins follows the listing order.
  std::vector<std::string> order;
  // Directory order is unspecified, so the test reads it instead of assuming it. Both names match
  // at offset 7, and the longer one gets no preference.
  for (const auto& e : fs::directory_iterator(root()))
    order.push_back(e.path().filename().string());
  EXPECT_EQ(find_mentioned_project(root(), "I made snake-2"), root() / order.back());
}

TEST(CleanupTempFiles, DeletesOnlyHelperFiles) {
  fs::path p = make_work("tidy");
  for (const char* f : {"_build.js", "_RUN.PS1", "extract_frames.py", "temp_notes.md", "tmp_1.html",
                        "helper.js", "_data.json", "my_tmp_file.txt"})
    pebblix::test::write_text(p / f, "x");
  fs::create_directories(p / "temp_x");
  // The case of a name does not matter, as "_RUN.PS1" goes. A leading underscore alone is not
  // enough ("_data.json" stays), "tmp" inside a name does not count, and a folder stays even when
  // its name starts like a helper file's.
  EXPECT_EQ(cleanup_temp_files(p), 5u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(p))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"_data.json", "helper.js", "index.html",
                                            "my_tmp_file.txt", "temp_x"}));
  EXPECT_EQ(cleanup_temp_files(root() / "missing"), 0u);
}

} // namespace
} // namespace pebblix::works
