/*
 * Writes entries to the debug log, reads them back and checks the exact text, the sizes and the
 * file modes. The tests share no objects; what links a write to a read is the file under the
 * test's current home, and its ".1" neighbour once the log has grown too large. Some tests go
 * through the reader, while others open the file directly to see bytes the reader would leave out.
 * The missing-log test needs a home where nothing has been logged yet.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/debug_log.hpp"
#include "support/temp_home.hpp"

namespace pebblix::app {
namespace {
namespace fs = std::filesystem;

fs::path log_path() {
  return test::current_home().home() / ".config/pebblix/debug.log";
}

TEST(DebugLog, EntriesAppendExactlyInCallOrder) {
  // 1714552200 is 2024-05-01 08:30:00 UTC. The 61 seconds added below change both the minute and
  // the second, giving 08:31:01.
  platform::FixedClock clock(platform::from_unix_seconds(1714552200));
  ASSERT_TRUE(write_debug_log("ask_xiaomu", "做一个游戏", "line1\nline2", clock));
  clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(write_debug_log("c2", "", "", clock));
  EXPECT_EQ(read_debug_log().value(),
            "----- 2024-05-01 08:30:00 UTC -----\ncontext: ask_xiaomu\nprompt: 做一个游戏\nraw: "
            "line1\nline2\n\n"
            "----- 2024-05-01 08:31:01 UTC -----\ncontext: c2\nprompt: \nraw: \n\n");
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLog, PromptIsCutAtThreeHundredCharactersNotBytes) {
  // Each of these characters takes three bytes in UTF-8, so the text is 900 bytes and a cut at 300
  // bytes would keep only 100 characters.
  std::string three_hundred;
  for (int i = 0; i < 300; ++i)
    three_hundred += "字";
  ASSERT_TRUE(write_debug_log("a", three_hundred + three_hundred, "r"));
  ASSERT_TRUE(write_debug_log("b", three_hundred, "r"));
  std::string log = read_debug_log().value();
  // Both entries must hold this same line, the first cut from 600 characters and the second
  // untouched, hence the second search starting past the first hit.
  std::string line = "prompt: " + three_hundred + "\nraw: r\n";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(line, first + 1), std::string::npos); // exactly 300 is kept whole too
}

// The opening tag takes 17 of the last 40 bytes and the label with its space 10, so 13 of the 18
// digits survive the cut with no closing tag after them. Redaction must mask those too.
TEST(DebugLog, EachFieldIsCutBeforeRedactionOnACharacterBoundary) {
  // The secret lies past the cut: its directive is cut open and its body still masked.
  const std::string raw = std::string(kMaxDebugFieldBytes - 40, 'r') +
                          "[REMEMBER_SECURE]身份证 110101200001011234[/REMEMBER_SECURE]" +
                          std::string(size_t{8} << 20, 'z');
  // The last character starts one byte before the limit and would end two past it, so it must go
  // whole.
  const std::string context = std::string(kMaxDebugFieldBytes - 1, 'c') + "字";
  ASSERT_TRUE(write_debug_log(context, "p", raw));
  const std::string log = test::read_text(log_path());
  EXPECT_LT(log.size(), 3 * kMaxDebugFieldBytes);
  EXPECT_NE(log.find("context: " + std::string(kMaxDebugFieldBytes - 1, 'c') + "\nprompt: p\n"),
            std::string::npos);
  EXPECT_EQ(log.find("11010120"), std::string::npos);
  EXPECT_NE(log.find("raw: " + std::string(kMaxDebugFieldBytes - 40, 'r') + "[REMEMBER_SECURE]"),
            std::string::npos);
  EXPECT_EQ(log.find('z'), std::string::npos);
}

TEST(DebugLog, At4MiBTheLogBecomesDebugLog1ReplacingTheEarlierOne) {
  const fs::path old = log_path().string() + ".1";
  const std::string raw(60 << 10, 'x');
  auto write = [&](int n) { ASSERT_TRUE(write_debug_log("n" + std::to_string(n), "p", raw)); };
  int first_moved = 0; // the entry that no longer fitted
  // With a 4 MiB limit and entries of about 61,500 bytes, n0 to n67 fit and n68 causes the move.
  // The bound of 200 ends the loop if no move happens.
  for (int n = 0; n < 200 && !fs::exists(old); ++n) {
    write(n);
    first_moved = n;
  }
  ASSERT_TRUE(fs::exists(old));
  // The log now holds just the entry that caused the move, so its size is that of one entry.
  const uintmax_t entry = fs::file_size(log_path());
  const std::string moved = test::read_text(old);
  size_t entries = 0;
  for (size_t at = moved.find("\ncontext: n"); at != std::string::npos;
       at = moved.find("\ncontext: n", at + 1))
    ++entries;
  EXPECT_EQ(entries, static_cast<size_t>(first_moved)); // every earlier entry, whole
  EXPECT_TRUE(moved.ends_with(raw + "\n\n"));
  EXPECT_LE(fs::file_size(old), kMaxDebugLogBytes);
  // One more entry would have passed the limit, so the move came no earlier than needed.
  EXPECT_GT(fs::file_size(old) + entry, kMaxDebugLogBytes);
  EXPECT_TRUE(test::read_text(log_path()).starts_with("----- "));
  EXPECT_NE(test::read_text(log_path()).find("context: n" + std::to_string(first_moved) + "\n"),
            std::string::npos);
  // As many writes again fill the log from n68 to n135, and n136 moves it a second time.
  for (int n = first_moved + 1; n <= 2 * first_moved; ++n)
    write(n);
  EXPECT_EQ(test::read_text(old).find("context: n0\n"), std::string::npos); // replaced
  EXPECT_NE(test::read_text(old).find("context: n" + std::to_string(first_moved) + "\n"),
            std::string::npos);
  for (const fs::path& p : {log_path(), old}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST(DebugLog, ReadingAnswersTheLastMiBFromItsFirstWholeEntry) {
  struct Row {
    std::string name;
    std::string text;
    std::string answer;
  };
  const std::string entry = "----- 2024-05-01 08:30:00 UTC -----\ncontext: c\nprompt: \nraw: ";
  const std::string tail = entry + "last\n\n";
  // The body alone is as long as the read window, so a window ending with this entry cannot reach
  // its header.
  const std::string big = entry + std::string(kMaxDebugReadBytes, 'a') + "\n\n";
  const std::vector<Row> rows = {
      {"whole when it fits", entry + "x\n\n", entry + "x\n\n"},
      {"an entry begins inside the window", big + big + tail, tail},
      {"none begins inside it", big + big, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_text(log_path(), row.text);
    EXPECT_TRUE(read_debug_log().value() == row.answer);
  }
  // Exactly at the window's start: the answer is the window whole.
  std::string exact = std::string(kMaxDebugReadBytes - tail.size(), 'q');
  // The middle entry and the tail together are exactly the window's length, so the window's first
  // byte is the first of a header. That entry counts as whole and must not be skipped.
  test::write_text(log_path(), big + entry + exact.substr(entry.size()) + tail);
  std::string answer = read_debug_log().value();
  EXPECT_EQ(answer.size(), kMaxDebugReadBytes);
  EXPECT_TRUE(answer.starts_with(entry));
  EXPECT_TRUE(answer.ends_with(tail));
}

TEST(DebugLog, ReadingAMissingLogNamesThePath) {
  auto r = read_debug_log();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "读 " + log_path().string() + ": No such file or directory (os error 2)");
}

TEST(DebugLog, WriteProblemsAreSwallowed) {
  // the folder pebblix is a file: nothing can be written, the command still succeeds
  test::write_text(test::current_home().home() / ".config/pebblix", "x");
  EXPECT_TRUE(write_debug_log("c", "p", "r"));
}

} // namespace
} // namespace pebblix::app

namespace pebblix::app {
namespace {

TEST(DebugLog, SecretsInTheEntryAreRedacted) {
  // Passed as both prompt and raw, so both fields are checked. It is under 300 characters, so the
  // prompt's secrets go by redaction and not by the cut.
  const std::string raw =
      "好的 [REMEMBER_SECURE]身份证 110101200001011234[/REMEMBER_SECURE] 还有 "
      "[REMEMBER_KEYRING service='mc' account='kid' password='hunter2-pw'] 完成";
  ASSERT_TRUE(write_debug_log("ask_xiaomu", raw, raw));
  std::string log = read_debug_log().value();
  for (const char* secret : {"110101200001011234", "hunter2-pw"})
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  // These words stand between the two directives, so masking from the first through to the last
  // would lose them.
  EXPECT_NE(log.find("还有"), std::string::npos); // the rest of the text stays readable
}

} // namespace
} // namespace pebblix::app
