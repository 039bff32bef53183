/*
 * Checks a memory dream from end to end: building the prompt, parsing the JSON reply, applying the
 * rewrite to the memory file with a backup, and logging the outcome. The apply tests share a
 * fixture that writes five fact lines and hands over the digest of its own `original` string, so
 * an apply goes through only while that string still matches the file. Tests that change the file
 * and then expect success therefore re-read it into `original` first. The clock reads 2025-03-14
 * 09:30:05 UTC throughout, which fixes the backup names and puts several backups into the same
 * second.
 */
#include "dream/memory_dream.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "dream_fixture.hpp"
#include "memory/memory_file.hpp"
#include "platform/fs.hpp"
#include "support/tag_spellings.hpp"

namespace pebblix::dream {
namespace {
using namespace test;
using namespace std::chrono;

// Sorted because directory iteration has no defined order, while the tests compare whole lists.
// Plain string order also puts a bare name before the same name with ".1".
std::vector<std::string> backups(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (memory::is_memory_backup_name(e.path().filename().string()))
      out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MemoryDreamPrompt, InstructionAndContextBlock) {
  // The byte counts pin the fixed texts, so a change in their length has to be made here as well.
  EXPECT_EQ(kDreamInstruction.size(), 2204u);
  EXPECT_TRUE(kDreamInstruction.ends_with("\n\n<user_memory>\n"));
  EXPECT_EQ(kCrossProjectOpening.size(), 343u);
  const std::string mem = " - (x) a\n";
  EXPECT_EQ(build_dream_prompt(mem, std::nullopt),
            std::string(kDreamInstruction) + mem + "\n</user_memory>");
  // A context of nothing but whitespace counts as no context, so no empty block is opened.
  EXPECT_EQ(build_dream_prompt(mem, " \n\t"), build_dream_prompt(mem, std::nullopt));
  // The context goes in untrimmed: its own two newlines stay, and one more precedes the closing
  // tag.
  EXPECT_EQ(build_dream_prompt(mem, "### p\n块\n\n"),
            std::string(kDreamInstruction) + mem + "\n</user_memory>" +
                std::string(kCrossProjectOpening) + "### p\n块\n\n\n</cross_project_context>");
}

// Every spelling of every tag in the memory and in the cross-project context: the prompt holds
// the tags a plain one holds, and reads as holding no other.
TEST(MemoryDreamPrompt, NoSpellingOfATagLeavesItsBlock) {
  const std::string hostile = pebblix::test::tag_spelling_lines(size_t{1} << 20);
  const std::string prompt = build_dream_prompt(hostile, hostile);
  // The plain prompt has both blocks too, so the two prompts should hold the same set of real
  // tags.
  const std::string plain = build_dream_prompt("- x\n", "### p\n");
  EXPECT_EQ(pebblix::test::foreign_tags(prompt), "");
  EXPECT_EQ(pebblix::test::tags_unlike(prompt, plain), "");
}

TEST(MemoryDreamResult, ParseTable) {
  // Unknown keys such as "x" are ignored and absent ones take their defaults, but a key that is
  // present must have the right type.
  auto lean = parse_dream_result(R"({"rewritten_memory":"m","new_pins":["a"],"themes":[],"x":1})");
  ASSERT_TRUE(lean) << lean.error();
  EXPECT_EQ(lean->removed_count, 0u);
  EXPECT_EQ(lean->dream_log, "");
  EXPECT_EQ(lean->new_pins, std::vector<std::string>{"a"});
  // In order: a repeated key, a negative count, a fraction, 2^32 (one past the largest 32-bit
  // unsigned value), a non-string pin, null for a string, and a top level that is no object.
  for (const char* bad : {R"({"removed_count":1,"removed_count":2})", R"({"removed_count":-1})",
                          R"({"removed_count":2.5})", R"({"removed_count":4294967296})",
                          R"({"new_pins":[1]})", R"({"rewritten_memory":null})", R"("x")"})
    EXPECT_FALSE(parse_dream_result(bad)) << bad;
  EXPECT_NE(parse_dream_result("[1]").error().find("struct DreamResult"), std::string::npos);
}

class ApplyDream : public DreamTest {
protected:
  // The text that the dream is supposed to have read. It is not tied to the file, which lets a
  // test change one without the other.
  std::string original;
  void SetUp() override {
    for (int i = 0; i < 5; ++i)
      original += fact(i);
    write_text(memory(), original);
  }
  DreamResult rewrite(std::string text) { return DreamResult{.rewritten_memory = std::move(text)}; }
  // The digest is taken from `original` at the time of the call, not from the file, so a stale
  // `original` plays the part of an edit made during the dream.
  std::expected<void, std::string> apply(const DreamResult& r) {
    return apply_dream_result(services, r, memory(), content_digest(original));
  }
};

TEST_F(ApplyDream, RefusalsLeaveEverything) {
  struct Case {
    const char* name;
    std::string rewrite;
    std::string error;
  };
  // Starts with a real entry line, so size is the sole ground for refusal: the fact plus (184320 -
  // its length + 1) filler bytes gives 184321.
  const std::string big = fact(1) + std::string(kMaxRewriteBytes - fact(1).size() + 1, 'x');
  const std::vector<Case> cases = {
      {"blank", " \n \n", "做梦结果空, 跳过"},
      {"184321 bytes", big, "做梦结果过大 (184321 bytes > 184320 上限)"},
      {"schema placeholder", "完整的新 memory.md 内容字符串", "做梦结果里没有记忆条目, 跳过"},
      {"chat answer", "好的, 已整理", "做梦结果里没有记忆条目, 跳过"},
  };
  for (const auto& c : cases) {
    auto r = apply(rewrite(c.rewrite));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A refusal must come before the first write, so neither the memory nor the set of backups may
    // differ afterwards.
    EXPECT_EQ(read_text(memory()), original) << c.name;
    EXPECT_TRUE(backups(data_dir()).empty()) << c.name;
  }
  // Exactly the limit passes; one kept entry line is enough.
  std::string exact = fact(1) + fact(2) + std::string(kMaxRewriteBytes - 2 * fact(1).size(), 'x');
  // The two outer newlines bring the input to 184322 bytes, so this passes only if the limit is
  // measured after trimming.
  ASSERT_TRUE(apply(rewrite("\n" + exact + "\n")));
  EXPECT_TRUE(read_text(memory()).starts_with(fact(1) + fact(2)));
}

TEST_F(ApplyDream, WritesSanitisedTextWithOneBackup) {
  // Has a leading blank line, a CRLF ending and a trailing blank line; none of them may reach the
  // file, which ends without a newline.
  ASSERT_TRUE(apply(rewrite("\n" + fact(1) + "- (2025-03-02 10:00 UTC) [PIN] 名字是小雨\r\n\n")));
  EXPECT_EQ(read_text(memory()), fact(1) + "- (2025-03-02 10:00 UTC) [PIN] 名字是小雨");
  EXPECT_EQ(mode_of(memory()), 0600u);
  ASSERT_EQ(backups(data_dir()), std::vector<std::string>{"memory.md.bak.20250314_093005"});
  const fs::path backup = data_dir() / "memory.md.bak.20250314_093005";
  EXPECT_EQ(read_text(backup), original);
  EXPECT_EQ(mode_of(backup), 0600u);
  // No temporary file may stay behind once the write has succeeded.
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST_F(ApplyDream, ChangedOrDeletedMeanwhileIsARace) {
  const std::string race = "memory.md 在做梦期间被改过 (race), 跳过本次 apply 防数据丢失";
  // The file now has a line that the digest does not cover; applying would lose it.
  write_text(memory(), original + fact(9));
  auto r = apply(rewrite(fact(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), race);
  EXPECT_EQ(read_text(memory()), original + fact(9));
  // A missing file is a mismatch as well, so the apply must not bring back a memory that was
  // deleted during the dream.
  fs::remove(memory());
  r = apply(rewrite(fact(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), race);
  EXPECT_FALSE(fs::exists(memory()));
  EXPECT_TRUE(backups(data_dir()).empty());
}

TEST_F(ApplyDream, BackupCapCountsAForgetsBackupOfTheSameSecond) {
  // Nine older backups; then a forget and the apply in this same second: eleven.
  for (int i = 0; i < 9; ++i) {
    fs::path b = data_dir() / ("memory.md.bak.2025010" + std::to_string(i) + "_000000");
    write_text(b, "old");
    // Ages run from 100 hours (i = 0) down to 92 (i = 8), which makes 20250100 the first to go.
    set_mtime(b, fixed_time() - hours(100 - i));
  }
  const std::string before_forget = original + "- (2025-03-01 09:30 UTC) 斑马 zebra\n";
  write_text(memory(), before_forget);
  // The forget makes its own backup and takes the plain name for this second, so the apply's
  // backup has to move on to ".1".
  ASSERT_EQ(memory::forget_memory_lines(clock, "zebra", paths).value(), 1u);
  // Without this re-read the digest would still describe the text before the forget and the apply
  // would be refused as a race.
  original = read_text(memory());
  ASSERT_TRUE(apply(rewrite(fact(1) + fact(2))));

  auto left = backups(data_dir());
  // Nine old backups plus two new ones make eleven; the cap of ten removes one.
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "memory.md.bak.20250100_000000"), 0);
  EXPECT_EQ(read_text(data_dir() / "memory.md.bak.20250314_093005"), before_forget);
  EXPECT_EQ(read_text(data_dir() / "memory.md.bak.20250314_093005.1"), original);
}

TEST_F(ApplyDream, TwoDreamsInOneSecondKeepBothBackupsInOrder) {
  const std::string first = original;
  ASSERT_TRUE(apply(rewrite(fact(1) + fact(2))));
  original = read_text(memory());
  const std::string second = original;
  ASSERT_TRUE(apply(rewrite(fact(1))));
  const fs::path x = data_dir() / "memory.md.bak.20250314_093005";
  EXPECT_EQ(backups(data_dir()), (std::vector<std::string>{"memory.md.bak.20250314_093005",
                                                           "memory.md.bak.20250314_093005.1"}));
  EXPECT_EQ(read_text(x), first);
  EXPECT_EQ(read_text(data_dir() / "memory.md.bak.20250314_093005.1"), second);

  // With one last-write time for both and eight that look newer, the cap keeps the later one.
  set_mtime(x, fixed_time());
  // Equal times leave the suffix as the sole sign of order between these two.
  set_mtime(data_dir() / "memory.md.bak.20250314_093005.1", fixed_time());
  for (int i = 0; i < 8; ++i) {
    fs::path b = data_dir() / ("memory.md.bak.2026010" + std::to_string(i) + "_000000");
    write_text(b, "ahead");
    set_mtime(b, fixed_time() + hours(10 + i));
  }
  original = read_text(memory());
  // Two backups, eight newer-looking ones and this apply's own make eleven, so exactly one is
  // removed: the unsuffixed one, which the tie-break ranks as oldest.
  ASSERT_TRUE(apply(rewrite(fact(3))));
  auto left = backups(data_dir());
  ASSERT_EQ(left.size(), 10u);
  EXPECT_FALSE(fs::exists(x));
  EXPECT_EQ(read_text(data_dir() / "memory.md.bak.20250314_093005.1"), second);
  EXPECT_EQ(read_text(data_dir() / "memory.md.bak.20250314_093005.2"), original);
}

TEST_F(ApplyDream, AFailedBackupLeavesMemoryUnchanged) {
  // No file may grow past 100 bytes: the backup of the 170-byte memory fails, the short rewrite
  // alone would not.
  ASSERT_EQ(original.size(), 170u);
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns EFBIG (27 on Linux) instead of ending the
  // test process.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // The hard limit stays as it was, so the soft one can be raised again afterwards without
  // privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The old limit is put back before the next assertion, since a failed ASSERT returns at once and
  // would leave later tests under the 100-byte limit.
  auto r = apply(rewrite(fact(1) + fact(2)));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_text(memory()), original);
  EXPECT_TRUE(backups(data_dir()).empty());
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST_F(ApplyDream, BackupCapKeepsTheFreshOneWhenOthersLookNewer) {
  // Written while the clock ran ahead: all later than the fresh backup.
  for (int i = 0; i < 10; ++i) {
    // Ten backups already fill the cap, so the new one forces a removal. Going by time alone would
    // remove the new one; the oldest of the others must go instead.
    fs::path b = data_dir() / ("memory.md.bak.2026010" + std::to_string(i) + "_000000");
    write_text(b, "ahead");
    set_mtime(b, fixed_time() + hours(10 + i));
  }
  ASSERT_TRUE(apply(rewrite(fact(1) + fact(2))));
  auto left = backups(data_dir());
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "memory.md.bak.20250314_093005"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "memory.md.bak.20260100_000000"), 0);
}

TEST_F(ApplyDream, HoldsTheMemoryLock) {
  std::unique_lock held(memory::memory_file_lock());
  // Atomic because the worker sets it while this thread reads it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(apply(rewrite(fact(1) + fact(2))));
    done = true;
  });
  // Gives the worker time to reach the lock; an apply that did not wait for it would normally have
  // finished by now.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_EQ(read_text(memory()), original);
  // Must come before the join: the worker cannot finish while this thread holds the lock.
  held.unlock();
  t.join();
  EXPECT_EQ(read_text(memory()), fact(1) + fact(2).substr(0, fact(2).size() - 1));
}

TEST_F(ApplyDream, ParentsLogEntries) {
  // Seven pins go in but the entry lists the first five, each trimmed. The count is printed as
  // given, and the log text loses its outer whitespace.
  DreamResult seven{.new_pins = {" a ", "b", "c", "d", "e", "f", "g"},
                    .removed_count = 3,
                    .dream_log = "\n 这周做了三个游戏. \n"};
  EXPECT_EQ(dream_log_entry(services, seven), "## 2025-03-14 09:30 UTC 做梦\n"
                                              "- 裁掉条数: 3\n"
                                              "- 长期主题: 无新主题\n"
                                              "- 新 [PIN]:\n"
                                              "  - a\n  - b\n  - c\n  - d\n  - e\n"
                                              "- 笔记:\n"
                                              "这周做了三个游戏.\n\n---\n\n");
  // Themes, unlike pins, keep their own spaces and are joined with " / ". An empty log still
  // leaves its heading and the closing rule.
  DreamResult none{.themes = {" 机甲 ", "画画"}};
  EXPECT_EQ(dream_log_entry(services, none), "## 2025-03-14 09:30 UTC 做梦\n"
                                             "- 裁掉条数: 0\n"
                                             "- 长期主题:  机甲  / 画画\n"
                                             "- 新 [PIN]:\n"
                                             "无新 PIN\n"
                                             "- 笔记:\n"
                                             "\n\n---\n\n");
  ASSERT_TRUE(append_dream_log(services, seven));
  ASSERT_TRUE(append_dream_log(services, none));
  // The second append must add to the file and not replace it, with nothing between the entries
  // but the rule each one ends in.
  EXPECT_EQ(read_text(data_dir() / "dream_log.md"),
            dream_log_entry(services, seven) + dream_log_entry(services, none));
  EXPECT_EQ(mode_of(data_dir() / "dream_log.md"), 0600u);
}

} // namespace
} // namespace pebblix::dream
