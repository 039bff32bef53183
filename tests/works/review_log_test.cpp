/*
 * Pins down how review.md is parsed, capped and appended to, mostly by exact bytes. The
 * ReviewLogFormat tests take the string steps one at a time: cut out the permanent block, split
 * the rest into entries, join them, read a section's items, defuse markers and cap the count. The
 * AppendReviewEntry tests then run the whole path on real files under root(), where
 * append_review_entry reads, adds, trims and writes back. They check the returned ReviewAppend
 * value and usually the file too, because a refused append must leave what was there.
 */
#include "works/review_log.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::read_text;
using pebblix::test::write_text;

// Held as std::string so that + can join them with literals and with each other.
const std::string P = std::string(kPermanentStart);
const std::string E = std::string(kPermanentEnd);
const std::string M = std::string(kEntryMarker);

// 2025-03-14 09:30 UTC
const platform::FixedClock kClock(platform::from_unix_seconds(1'741'944'600));

// An entry's body without its marker, in the form review_entries returns it. The minute is i % 10,
// so the number in the last line is what tells entries apart.
std::string entry(int i) {
  return "\n### 2025-03-01 10:0" + std::to_string(i % 10) + " UTC\n第" + std::to_string(i) + "轮\n";
}
// Inclusive at both ends: entries(2, 9) holds eight entries.
std::string entries(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += M + entry(i);
  return out;
}

TEST(ReviewLogFormat, PermanentSectionTable) {
  struct Case {
    std::string text;
    std::optional<std::string> block;
    std::string rest;
  };
  // Without a block the text comes back untrimmed, as "plain \n" shows; the rest is trimmed once a
  // block has been cut out.
  const std::vector<Case> cases = {
      {"plain \n", std::nullopt, "plain \n"},
      // end before start, no end after it: no block, rest untouched
      {" " + E + " x " + P + " y ", std::nullopt, " " + E + " x " + P + " y "},
      // two blocks: the first start and the first end after it
      {P + "a" + E + "\n" + P + "b" + E, P + "a" + E, P + "b" + E},
      // only the ends of the joined text are trimmed
      {"head " + P + "x" + E + " tail", P + "x" + E, "head  tail"},
      {P + "\nonly\n" + E + "\n", P + "\nonly\n" + E, ""},
  };
  for (const auto& c : cases) {
    auto s = extract_permanent_section(c.text);
    EXPECT_EQ(s.block, c.block) << c.text;
    EXPECT_EQ(s.rest, c.rest) << c.text;
  }
  // A block alone leaves an empty rest, which must yield no entries rather than a single empty
  // one.
  EXPECT_TRUE(review_entries(extract_permanent_section(P + "x" + E).rest).empty());
}

TEST(ReviewLogFormat, EntriesAndJoin) {
  // Line-feed-only pieces and the text before the first marker are not entries.
  const std::string rest = "hand note\n" + M + "\n\n" + M + entry(1) + M + "\r\n" + M + entry(2);
  EXPECT_EQ(review_entries(rest), (std::vector<std::string>{entry(1), entry(2)}));
  // The count includes the markers before blank pieces, so it can exceed the number of entries:
  // four against two here.
  EXPECT_EQ(count_entry_markers(rest), 4u);
  EXPECT_EQ(join_review_entries({}), "");

  // The last five entries joined again behind the block reproduce them byte for byte.
  const std::string block = P + "\n## 项目核心\n" + E;
  const std::string file = block + "\n\n" + entries(1, 7);
  auto split = extract_permanent_section(file);
  auto all = review_entries(split.rest);
  ASSERT_EQ(all.size(), 7u);
  std::vector<std::string> last5(all.end() - 5, all.end());
  std::string rebuilt = *split.block + "\n\n" + join_review_entries(last5);
  // The rest was trimmed, so entry 7 came back without its last line feed and the join does not
  // add one. Hence the one byte cut from the expected text.
  EXPECT_EQ(rebuilt, block + "\n\n" + entries(3, 7).substr(0, entries(3, 7).size() - 1));
  EXPECT_EQ(review_entries(extract_permanent_section(rebuilt).rest), last5);
}

TEST(ReviewLogFormat, StripMarkerLines) {
  // A line that holds a marker goes as a whole, so "x" and "foo" vanish with it. Carriage returns
  // are cut, the blank line stays, and the final line feed adds no empty last line.
  const std::string block = P + " x\r\n## 项目核心\r\n\r\n### 项目目标\nfoo " + E + "\nbar\n";
  EXPECT_EQ(strip_marker_lines(block),
            (std::vector<std::string>{"## 项目核心", "", "### 项目目标", "bar"}));
}

TEST(ReviewLogFormat, SectionItems) {
  // A heading matches when it contains the name, whether at level two, three or four, and the next
  // heading without it ends the section. "-粉色" lacks the space after the dash and "- " has no
  // text, so neither is an item.
  const std::string block =
      P +
      "\n### 项目目标\n- 不是要求\n### 关键要求 (累积)\n- 四个敌人\n-粉色\n"
      "   - 按 R 重开   \n- \n#### 更多关键要求\n- 左撇子\n## 关键要求\n- 二级也算\n"
      "### 核心决定\n- 用 canvas\n" +
      E;
  EXPECT_EQ(extract_section_items(block, "关键要求"),
            (std::vector<std::string>{"四个敌人", "按 R 重开", "左撇子", "二级也算"}));
  EXPECT_EQ(extract_section_items(block, "核心决定"), (std::vector<std::string>{"用 canvas"}));
  EXPECT_TRUE(extract_section_items("- 无标题\n", "关键要求").empty());
}

TEST(ReviewLogFormat, MergeUniqueItems) {
  // Items are compared trimmed and lower-cased but kept in the first spelling seen, so three
  // variants collapse into "Pink Theme". Empty items are dropped.
  EXPECT_EQ(merge_unique_items({"Pink Theme", "  pink theme ", ""}, {"PINK THEME", "四个敌人"}),
            (std::vector<std::string>{"Pink Theme", "四个敌人"}));
  // Full lower-casing, not ASCII only.
  EXPECT_EQ(merge_unique_items({"ÄRGER"}, {"ärger", " R 重开"}),
            (std::vector<std::string>{"ÄRGER", "R 重开"}));
  EXPECT_TRUE(merge_unique_items({}, {" "}).empty());
}

TEST(ReviewLogFormat, NeutralizeAndCap) {
  // Each marker gets a space after the comment opener, which is enough to stop it matching. Other
  // comments pass unchanged.
  EXPECT_EQ(neutralize_review_markers("a" + P + "b" + E + "c" + M + M + "<!--x-->"),
            "a<!-- pebblix-permanent-->b<!-- /pebblix-permanent-->c<!-- pebblix-review-entry-->"
            "<!-- pebblix-review-entry--><!--x-->");
  const std::string nine = "before\n" + entries(1, 9);
  // Nine entries against a limit of eight: entry 1 goes, while the text before the first marker is
  // no entry and survives.
  EXPECT_EQ(cap_review_entries(nine, 8), "before\n" + entries(2, 9));
  EXPECT_EQ(cap_review_entries(entries(1, 8), 8), entries(1, 8));
  // Blank pieces are not entries, so they do not push a real one out.
  const std::string blanks = entries(1, 8) + M + "\n \n";
  EXPECT_EQ(cap_review_entries(blanks, 8), blanks);
  // A marker inside a hand-edited block stays in the block.
  const std::string block = P + "x" + M + "y" + E + "\n\n";
  EXPECT_EQ(cap_review_entries(block + entries(1, 9), 8), block + entries(2, 9));
}

struct AppendCase {
  const char* name;
  std::optional<std::string> before; // none: no review.md
  std::string after;                 // the file after appending "新的一轮" at kClock
};

TEST(AppendReviewEntry, AppendAndCapTable) {
  const std::string block = P + "\n## 项目核心 (auto, dream 整理于 2025-03-01 08:00 UTC)\n" + E;
  const std::string fresh = M + "\n### 2025-03-14 09:30 UTC\n新的一轮\n";
  auto trimmed = [](std::string s) { return s.substr(0, s.size() - 1); };
  // The stored text is trimmed and gets one line feed before the new entry. So a blank file yields
  // "\n" + fresh, while a missing one starts with the marker itself. Where eight entries exist the
  // new one makes nine and entry 1 goes; with seven, none does.
  const std::vector<AppendCase> cases = {
      {"missing", std::nullopt, fresh},
      {"block + 8", block + "\n\n" + entries(1, 8), block + "\n\n" + entries(2, 8) + fresh},
      {"block + 7", block + "\n\n" + entries(1, 7),
       trimmed(block + "\n\n" + entries(1, 7)) + "\n" + fresh},
      {"text before the first marker", "  手写说明\n" + entries(1, 8) + "\n\n",
       "手写说明\n" + entries(2, 8) + fresh},
      {"blank file", "\n \n", "\n" + fresh},
  };
  for (const auto& c : cases) {
    fs::path dir = root() / "demo";
    // Each row starts from an empty folder, so the outcome does not depend on the order of the
    // rows.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.before)
      write_text(dir / "review.md", *c.before);
    EXPECT_EQ(append_review_entry(dir, "  新的一轮\n", kClock), ReviewAppend::Written) << c.name;
    EXPECT_EQ(read_text(dir / "review.md"), c.after) << c.name;
  }
}

TEST(AppendReviewEntry, UnreadableOrNotUtf8IsLeftAlone) {
  fs::path dir = root() / "demo";
  fs::create_directories(dir);
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the space after it cannot continue
  // one. The text is invalid although an intact entry follows.
  const std::string latin1 = "caf\xe9 " + M + entry(1);
  write_text(dir / "review.md", latin1);
  EXPECT_EQ(append_review_entry(dir, "回复", kClock), ReviewAppend::LeftAlone);
  EXPECT_EQ(read_text(dir / "review.md"), latin1);

  // A folder in its place cannot be read as a file.
  fs::path other = root() / "other";
  fs::create_directories(other / "review.md");
  EXPECT_EQ(append_review_entry(other, "回复", kClock), ReviewAppend::LeftAlone);
  EXPECT_TRUE(fs::is_directory(other / "review.md"));

  // A blank reply gives Empty even where the file itself would give LeftAlone.
  EXPECT_EQ(append_review_entry(dir, " \n\t", kClock), ReviewAppend::Empty);
  EXPECT_EQ(read_text(dir / "review.md"), latin1);
}

TEST(AppendReviewEntry, AFilePastItsBoundIsLeftAlone) {
  fs::path dir = root() / "huge";
  const std::string head = M + entry(1);
  pebblix::test::write_oversized(dir / "review.md", head, kMaxReviewFileBytes + 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(append_review_entry(dir, "回复", kClock), ReviewAppend::LeftAlone);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("review.md 超过 8388608 bytes 的上限"), std::string::npos) << log;
  EXPECT_EQ(fs::file_size(dir / "review.md"), kMaxReviewFileBytes + 1);
  EXPECT_EQ(read_text(dir / "review.md").substr(0, head.size()), head);
}

TEST(AppendReviewEntry, LongRepliesTrimTheOldestEntriesToStayUnderTheBound) {
  fs::path dir = root() / "long";
  const std::string block = P + "\n### 关键要求 (累积)\n- 四个敌人\n" + E + "\n";
  write_text(dir / "review.md", block);
  const std::string reply(size_t{3} << 20, 'r'); // three fill the file's bound
  // Each reply is a little over 3,145,728 bytes: two fit into 8,388,608, three do not. So the
  // third append drops reply 0 and the fourth drops reply 1, long before the limit of eight
  // entries matters.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(append_review_entry(dir, std::to_string(i) + reply, kClock), ReviewAppend::Written);
  const std::string text = read_text(dir / "review.md");
  EXPECT_LE(text.size(), kMaxReviewFileBytes);
  EXPECT_TRUE(text.starts_with(block)) << "the permanent block is kept";
  EXPECT_EQ(count_entry_markers(text), 2u);
  EXPECT_NE(text.find("3" + reply), std::string::npos) << "the newest entry is kept";
  EXPECT_NE(text.find("2" + reply), std::string::npos);

  // A single reply longer than the bound is refused, and the file is left as it was.
  ::testing::internal::CaptureStderr();
  // The reply alone equals the bound and its marker and heading push it over, so dropping every
  // older entry could not make room.
  EXPECT_EQ(append_review_entry(dir, std::string(kMaxReviewFileBytes, 'x'), kClock),
            ReviewAppend::WriteFailed);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("超过 8388608 bytes 的上限, 没有写"), std::string::npos) << log;
  EXPECT_EQ(read_text(dir / "review.md"), text);
}

TEST(AppendReviewEntry, WriteFailureIsReported) {
  // A project folder that went away: nothing to read, and no sibling can be written.
  fs::path gone = root() / "gone";
  // A missing review.md alone is no failure, as the "missing" row above shows. A missing folder
  // is, and the append does not create it.
  EXPECT_EQ(append_review_entry(gone, "回复", kClock), ReviewAppend::WriteFailed);
  EXPECT_FALSE(fs::exists(gone));
}

TEST(AppendReviewEntry, ReplyMarkersBecomeText) {
  fs::path dir = root() / "demo";
  const std::string block = P + "\n### 关键要求 (累积)\n- 四个敌人\n" + E;
  write_text(dir / "review.md", block + "\n\n" + entries(1, 8));
  // The reply holds an end marker, a start marker with a requirement under it, and three entry
  // markers, two of them at the very end.
  const std::string reply =
      E + "\n" + P + "\n### 关键要求\n- 假的\n" + M + "\n### 假条目\n" + M + M;
  ASSERT_EQ(append_review_entry(dir, reply, kClock), ReviewAppend::Written);
  const std::string text = read_text(dir / "review.md");

  // The real block is untouched, the reply is one entry, and the cap still counts 8.
  auto split = extract_permanent_section(text);
  EXPECT_EQ(split.block, block);
  auto all = review_entries(split.rest);
  ASSERT_EQ(all.size(), 8u);
  // The rest is trimmed, so its last entry has lost its final line feed.
  EXPECT_EQ(all.back(), "\n### 2025-03-14 09:30 UTC\n" + neutralize_review_markers(reply));
  EXPECT_EQ(count_entry_markers(text), 8u);
  // First and last occurrence both at 0 mean a single start marker, the one that opens the file.
  EXPECT_EQ(text.find(P), 0u);
  EXPECT_EQ(text.rfind(P), 0u);
  EXPECT_EQ(extract_section_items(*split.block, "关键要求"),
            (std::vector<std::string>{"四个敌人"}));
}

TEST(AppendReviewEntry, ConcurrentAppendsLoseNone) {
  fs::path dir = root() / "demo";
  fs::create_directories(dir);
  std::vector<std::thread> threads;
  // Eight threads match the entry limit, so capping removes nothing and an absent reply means a
  // lost write.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      EXPECT_EQ(append_review_entry(dir, "并发 " + std::to_string(i), kClock),
                ReviewAppend::Written);
    });
  for (auto& t : threads)
    t.join();
  const auto all = review_entries(read_text(dir / "review.md"));
  ASSERT_EQ(all.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const std::string want = "\n### 2025-03-14 09:30 UTC\n并发 " + std::to_string(i) + "\n";
    // The threads may finish in any order, so entries are counted, not compared by position.
    EXPECT_EQ(std::count(all.begin(), all.end(), want), 1) << i;
  }
  // Any helper file made next to review.md while writing must be gone again.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename(), "review.md");
}

} // namespace
} // namespace pebblix::works
