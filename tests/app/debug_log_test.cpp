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
  std::string three_hundred;
  for (int i = 0; i < 300; ++i)
    three_hundred += "字";
  ASSERT_TRUE(write_debug_log("a", three_hundred + three_hundred, "r"));
  ASSERT_TRUE(write_debug_log("b", three_hundred, "r"));
  std::string log = read_debug_log().value();
  std::string line = "prompt: " + three_hundred + "\nraw: r\n";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(line, first + 1), std::string::npos); // exactly 300 is kept whole too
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
  const std::string raw =
      "好的 [REMEMBER_SECURE]身份证 110101200001011234[/REMEMBER_SECURE] 还有 "
      "[REMEMBER_KEYRING service='mc' account='kid' password='hunter2-pw'] 完成";
  ASSERT_TRUE(write_debug_log("ask_xiaomu", raw, raw));
  std::string log = read_debug_log().value();
  for (const char* secret : {"110101200001011234", "hunter2-pw"})
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_NE(log.find("还有"), std::string::npos); // the rest of the text stays readable
}

} // namespace
} // namespace pebblix::app
