/*
 * Checks how a project's review log is condensed: the prompt and reply parsing, the permanent
 * block placed at the top of review.md, and the choice of projects and cross-project text to send.
 * An apply merges the reply with the old block, keeps the newest entries below it and backs up the
 * previous file, provided the file still matches the digest of the text that was read. The fixture
 * writes project folders with chosen modification times, since those times decide which projects
 * are picked and in what order.
 */
#include "dream/project_dream.hpp"

#include <gtest/gtest.h>

#include "dream_fixture.hpp"
#include "platform/text.hpp"
#include "support/tag_spellings.hpp"
#include "works/review_log.hpp"
#include "works/touched_projects.hpp"

namespace pebblix::dream {
namespace {
using namespace test;
using namespace std::chrono;
const std::string M(works::kEntryMarker);
const std::string P(works::kPermanentStart);
const std::string E(works::kPermanentEnd);

// Gives the entry body without its marker, so tests can place the two separately. The day stays
// one digit through i % 9 + 1: 1 gives 03-02, 8 gives 03-09 and 9 wraps to 03-01.
std::string entry(int i) {
  return "\n### 2025-03-0" + std::to_string(i % 9 + 1) + " 10:00 UTC\n第" + std::to_string(i) +
         "轮\n";
}
// Both ends are included: entries(2, 6) yields five entries, each led by its marker.
std::string entries(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += M + entry(i);
  return out;
}

class ProjectDream : public DreamTest {
protected:
  // Writes or overwrites review.md and returns the folder. Tests pass `t` where order matters; it
  // is set after the write, which would otherwise reset it.
  fs::path project(const std::string& name, const std::string& review,
                   std::optional<platform::TimePoint> t = std::nullopt) {
    fs::path dir = root() / name;
    write_text(dir / "review.md", review);
    if (t)
      set_mtime(dir / "review.md", *t);
    return dir;
  }
  // The second argument is the text the dream read, which may differ from what the file holds now;
  // that is how the race tests work.
  std::expected<void, std::string> apply(const fs::path& dir, const std::string& read_text_then,
                                         const ProjectDreamResult& r) {
    return apply_project_dream(services, dir / "review.md", r, content_digest(read_text_then));
  }
  const std::string stamp = "2025-03-14 09:30 UTC";
  // Builds the expected block with the production code, so most tests check where it stands and
  // what it merges. Its exact text is spelled out once, in PromptAndResult.
  std::string block(const std::vector<std::string>& reqs, const std::vector<std::string>& decs,
                    const std::string& goal = "", const std::string& summary = "") {
    return build_permanent_block(services, goal, reqs, decs, summary);
  }
};

// Every spelling of every tag in a review log: the prompt holds the tags a plain one holds, and
// reads as holding no other.
TEST(ProjectDreamPrompt, NoSpellingOfATagLeavesTheReviewLog) {
  const std::string prompt =
      build_project_dream_prompt(M + entry(1) + pebblix::test::tag_spelling_lines(size_t{1} << 20));
  // One ordinary entry gives the reference set of tags; the extra lines in the first prompt must
  // add none to it.
  const std::string plain = build_project_dream_prompt(M + entry(1));
  EXPECT_EQ(pebblix::test::foreign_tags(prompt), "");
  EXPECT_EQ(pebblix::test::tags_unlike(prompt, plain), "");
}

TEST_F(ProjectDream, PromptAndResult) {
  EXPECT_EQ(kProjectDreamInstruction.size(), 951u);
  // The log is sent untrimmed, with its spaces and newline, followed by one more newline and the
  // closing tag.
  EXPECT_EQ(build_project_dream_prompt(" r \n"),
            std::string(kProjectDreamInstruction) + " r \n\n</review_log>");
  auto r = parse_project_dream_result(R"({"key_decisions":["a"],"other":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->project_goal, "");
  EXPECT_TRUE(r->accumulated_requirements.empty());
  // A repeated key is refused, not resolved in favour of the first or the last.
  EXPECT_FALSE(parse_project_dream_result(R"({"summary":"a","summary":"b"})"));
  EXPECT_NE(parse_project_dream_result(R"({"summary":3})").error().find("summary"),
            std::string::npos);
  EXPECT_NE(parse_project_dream_result("[]").error().find("struct ProjectDreamResult"),
            std::string::npos);
  // The goal is trimmed, and a list without items still prints its heading.
  EXPECT_EQ(block({"四个敌人"}, {}, " 射击 ", "做好了"),
            P +
                "\n## 项目核心 (auto, dream 整理于 2025-03-14 09:30 UTC)\n\n### 项目目标\n射击\n\n"
                "### 关键要求 (累积)\n- 四个敌人\n\n### 核心决定\n\n### 当前状态\n做好了\n" +
                E);
}

TEST_F(ProjectDream, ApplyKeepsNewestEntries) {
  // Six entries and no block: the block, a blank line and the last five.
  const std::string six = entries(1, 6);
  fs::path a = project("a", six);
  ASSERT_TRUE(apply(a, six, {.project_goal = "g"}));
  auto text = read_text(a / "review.md");
  // Entry 1 is dropped from review.md and survives in the backup, which holds the whole old text.
  EXPECT_EQ(text, block({}, {}, "g") + "\n\n" + entries(2, 6));
  EXPECT_EQ(read_text(a / "review.md.bak.20250314_093005"), six);

  // Five entries and a hand-written line: all kept below the block.
  const std::string five = "手写: 给妹妹\n" + entries(1, 5);
  fs::path b = project("b", five);
  ASSERT_TRUE(apply(b, five, {}));
  // With no more than five entries the rest is carried over whole, including text before the first
  // marker, and loses its final newline. In the case above, the cut entries keep theirs.
  EXPECT_EQ(read_text(b / "review.md"), block({}, {}) + "\n\n" + five.substr(0, five.size() - 1));
}

TEST_F(ProjectDream, ApplyMergesItemsAndNeutralisesMarkers) {
  const std::string old =
      block({"Pink Theme", "按 R 重开"}, {"用 canvas"}) + "\n\n" + entries(1, 2);
  fs::path a = project("a", old);
  // Real markers are put into the goal, a requirement and the summary. Written as they are, they
  // would end the block early or be counted as entries.
  ProjectDreamResult r{.project_goal = "goal " + E,
                       .accumulated_requirements = {"  pink theme ", "四个敌人 " + M},
                       .key_decisions = {},
                       .summary = P + " 状态"};
  ASSERT_TRUE(apply(a, old, r));
  const std::string text = read_text(a / "review.md");
  auto split = works::extract_permanent_section(text);
  ASSERT_TRUE(split.block);
  // New items come first, trimmed, and old ones follow unless already present. The comparison
  // ignores case, so "pink theme" replaces "Pink Theme" and is not listed twice. The marker in the
  // second item has lost a space, so it no longer matches.
  EXPECT_EQ(works::extract_section_items(*split.block, "关键要求"),
            (std::vector<std::string>{"pink theme", "四个敌人 <!-- pebblix-review-entry-->",
                                      "按 R 重开"}));
  // Empty decisions keep the old ones.
  EXPECT_EQ(works::extract_section_items(*split.block, "核心决定"),
            std::vector<std::string>{"用 canvas"});
  // One whole block, the two old entries, nothing faked.
  EXPECT_EQ(works::count_entry_markers(text), 2u);
  EXPECT_EQ(text.find(P), 0u);
  EXPECT_EQ(text.find(P, 1), std::string::npos);
  EXPECT_EQ(text.find(E), text.rfind(E));
  // Reading the file back must find both entries outside the block, as the next dream will split
  // it the same way.
  EXPECT_EQ(works::review_entries(split.rest).size(), 2u);
}

TEST_F(ProjectDream, ApplyRefusals) {
  const std::string race = "review.md 在 project dream 期间被改过 (race), 跳过 apply";
  const std::string four = entries(1, 4);
  fs::path a = project("a", four);
  // The turn appended meanwhile: refused, the entry kept.
  ASSERT_EQ(works::append_review_entry(a, "新回复", clock), works::ReviewAppend::Written);
  const std::string appended = read_text(a / "review.md");
  auto r = apply(a, four, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), race);
  EXPECT_EQ(read_text(a / "review.md"), appended);
  // Deleted during the dream: refused, nothing written.
  fs::remove(a / "review.md");
  r = apply(a, four, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), race);
  EXPECT_FALSE(fs::exists(a / "review.md"));

  // The size limit: 184320 bytes is written, one more refused with its length.
  const std::string base = block({}, {}) + "\n\n";
  for (size_t total : {kMaxReviewBytes, kMaxReviewBytes + 1}) {
    // One entry (kept whole), sized so that block + "\n\n" + review is `total` bytes.
    std::string review = M + "\n" + std::string(total - base.size() - M.size() - 1, 'x');
    fs::path p = project("sized", review);
    auto res = apply(p, review, {});
    if (total == kMaxReviewBytes) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(read_text(p / "review.md").size(), kMaxReviewBytes);
    } else {
      // The size check covers the finished text, block included, so a log below the limit can
      // still be refused. The file must then stay as it was.
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error(), "project dream 结果过大 (184321 bytes > 184320 上限), 跳过本轮 apply");
      EXPECT_EQ(read_text(p / "review.md"), review);
    }
    // Both rounds use the same folder, so the first round's log and backup are removed before the
    // second.
    fs::remove_all(p);
  }
}

TEST_F(ProjectDream, BackupLinkIsReplacedNotFollowed) {
  const std::string four = entries(1, 4);
  fs::path a = project("a", four);
  const fs::path target = pebblix::test::current_home().root() / "outside.txt";
  write_text(target, "keep");
  // Takes the exact name the backup will get at this clock time. Writing through the link would
  // overwrite a file outside the project.
  fs::create_symlink(target, a / "review.md.bak.20250314_093005");
  ASSERT_TRUE(apply(a, four, {}));
  EXPECT_EQ(read_text(target), "keep");
  EXPECT_FALSE(fs::is_symlink(a / "review.md.bak.20250314_093005"));
  EXPECT_EQ(read_text(a / "review.md.bak.20250314_093005"), four);
}

TEST_F(ProjectDream, ApplyDuringATurnCreditsNoProject) {
  const std::string four = entries(1, 4);
  // Both files are given times five hours back, so the apply is the one thing that changes between
  // the two snapshots.
  fs::path a = project("a", four, fixed_time() - hours(5));
  write_text(a / "index.html", "<html></html>");
  set_mtime(a / "index.html", fixed_time() - hours(5));
  auto before = works::snapshot_project_mtimes(root());
  ASSERT_TRUE(apply(a, four, {}));
  ASSERT_TRUE(fs::exists(a / "review.md.bak.20250314_093005"));
  // The apply rewrites review.md and adds a backup, yet neither may count as work on the project;
  // otherwise a dream running during a turn would make that turn appear to have touched it.
  EXPECT_EQ(works::latest_modified_project(before, works::snapshot_project_mtimes(root()), paths),
            std::nullopt);
}

TEST_F(ProjectDream, CandidatesTable) {
  const auto t0 = fixed_time() - hours(10);
  // Three entries are too few, and the p projects below show that four are enough.
  project("three", entries(1, 3), t0);
  // Six markers in all, but three lie inside the permanent block and do not count, which leaves it
  // below the threshold.
  project("in-block", P + entries(1, 3) + E + "\n\n" + entries(1, 3), t0);
  // Has enough entries, but a lone 0xE9 byte is not valid UTF-8, so the log is passed over.
  project("latin1", "caf\xe9" + entries(1, 5), t0);
  for (int i = 0; i < 5; ++i)
    project("p" + std::to_string(i), entries(1, 4), t0 + minutes(i));
  // Links out are never read or sent.
  const fs::path outside = pebblix::test::current_home().root() / "outside";
  write_text(outside / "review.md", entries(1, 9));
  // Nine entries and the latest time would put this log first if either link were followed.
  set_mtime(outside / "review.md", fixed_time());
  fs::create_symlink(outside, root() / "link-out");
  // A real folder whose review.md is the link, so checking the folder alone would not be enough.
  fs::create_directories(root() / "file-link");
  fs::create_symlink(outside / "review.md", root() / "file-link" / "review.md");

  auto c = choose_project_candidates(root(), 3).value();
  std::vector<std::string> names;
  for (const auto& x : c)
    names.push_back(project_name(x.folder));
  // Newest first, cut to the three asked for.
  EXPECT_EQ(names, (std::vector<std::string>{"p4", "p3", "p2"}));
  EXPECT_EQ(c[0].review, entries(1, 4));
  // A higher limit brings in p0 and p1 and nothing else, which shows that the other folders were
  // left out by rule and not by the limit.
  EXPECT_EQ(choose_project_candidates(root(), 10).value().size(), 5u);
}

TEST_F(ProjectDream, CrossProjectContext) {
  const auto t0 = fixed_time() - hours(100);
  // Eleven projects with blocks: the oldest is left out.
  for (int i = 0; i < 11; ++i)
    project("p" + std::to_string(i), block({"要求 " + std::to_string(i)}, {}) + "\n\n" + entry(1),
            t0 + minutes(i));
  // The arguments are the number of newest projects to look at and the byte budget for the text.
  auto ctx = collect_project_reviews(root(), 10, 6144);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->find("### p0\n"), std::string::npos);
  EXPECT_EQ(ctx->find("### p10\n"), 0u);
  // The markers are stripped, and each block follows directly on a heading with its project's
  // name.
  EXPECT_EQ(ctx->find(P), std::string::npos);
  EXPECT_NE(ctx->find("### p1\n## 项目核心"), std::string::npos);
  EXPECT_TRUE(ctx->ends_with("\n\n"));

  // Long blocks: 800 characters each, and the cut line once 6144 bytes would be passed.
  std::string longreq(2000, 'a');
  // Overwrites the same eleven projects, now with blocks far longer than the 800 characters
  // allowed for each.
  for (int i = 0; i < 11; ++i)
    project("p" + std::to_string(i), block({longreq}, {}), t0 + minutes(i));
  ctx = collect_project_reviews(root(), 10, 6144);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->ends_with("[...剩余项目省略]\n"));
  // The cut line may go over the budget. It takes 24 bytes: six Chinese characters at three each,
  // plus six ASCII bytes with the newline.
  EXPECT_LE(ctx->size(), 6144u + 24);
  auto first_chunk = ctx->substr(0, ctx->find("### p9\n"));
  // Counted in characters, not bytes: 8 for the heading, 800 of block and 2 newlines make 810. At
  // about that size no more than seven projects fit into 6144 bytes.
  EXPECT_EQ(platform::scalar_count(first_chunk), std::string("### p10\n").size() + 800 + 2);

  // The ten newest have no block: none, although an older one has.
  for (int i = 0; i < 10; ++i)
    project("n" + std::to_string(i), entries(1, 2), fixed_time() - minutes(i));
  // The ten newest are chosen before blocks are looked for, so the older projects that have one
  // never get a turn.
  EXPECT_FALSE(collect_project_reviews(root(), 10, 6144));
}

} // namespace
} // namespace pebblix::dream
