// What a killed process leaves: temporary siblings, named to fit, removed at the next start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "dream/tmp_cleanup.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "support/temp_home.hpp"

namespace pebblix::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets both the access and the modification time, so a case can be as old as it needs without
// waiting. The split into seconds and nanoseconds holds for times from 1970 on. A failed assertion
// here ends only this helper, not the test that called it.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec ts[2];
  ts[0].tv_sec = ns.count() / 1'000'000'000;
  ts[0].tv_nsec = ns.count() % 1'000'000'000;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(UniqueTmpSibling, FitsNameMaxAndStillBeginsWithItsTarget) {
  std::string cjk;
  // Each character is three bytes, so a name shortened at an arbitrary byte could end inside one;
  // the UTF-8 check below would catch that.
  for (int i = 0; i < 85; ++i)
    cjk += "游"; // 255 bytes
  for (const std::string& name :
       {std::string(255, 'a'), std::string(200, 'b') + ".html", cjk, std::string("short.json")}) {
    SCOPED_TRACE(name);
    const fs::path dir = current_home().home() / "long";
    fs::create_directories(dir);
    const std::string tmp = platform::unique_tmp_path(dir / name).filename().string();
    EXPECT_LE(tmp.size(), 255u);
    EXPECT_TRUE(tmp.ends_with(".tmp"));
    EXPECT_TRUE(platform::is_valid_utf8(tmp));
    // At most the first 150 bytes must survive: for "short.json" that is all 10, for the CJK name
    // 50 whole characters.
    EXPECT_TRUE(name.starts_with(tmp.substr(0, std::min<size_t>(name.size(), 150))));
    // The whole rewrite works at that length.
    ASSERT_TRUE(platform::write_file_atomic(dir / name, "x"));
    EXPECT_EQ(read_text(dir / name), "x");
  }
}

TEST(TmpOrphans, OnlyTheProgramsOwnOldTmpFilesGoInWorkFolders) {
  const fs::path dir = current_home().home() / "Pebblix" / "w";
  // Read once, before the files are made, so the clean-up sees each file as slightly older than
  // its listed age.
  const auto now = std::chrono::system_clock::now();
  // A name from the real generator, so the clean-up's pattern and the names actually written
  // cannot drift apart unnoticed.
  const std::string own = platform::unique_tmp_path(dir / "index.html").filename().string();
  struct Case {
    std::string name;
    bool folder;
    // Subtracted from now: -3600s puts the file's time an hour in the future, and such a file
    // stays.
    std::chrono::system_clock::duration age;
    bool removed;
  };
  const std::string ns = "1765934000123456789"; // as unique_tmp_path writes them: 19 digits
  // 301s and 299s bracket the age limit from both sides. The middle number must have exactly 19
  // digits: ns.substr(1) has 18 and ns + "0" has 20, and both files stay.
  const std::vector<Case> cases = {
      {own, false, 301s, true},
      {"index.html.1." + ns + ".3.tmp", false, 3600s, true},
      {".pebblix-kv.json.tmp", false, 3600s, true},
      {"todos.md.tmp", false, 3600s, true},
      {"odd\xff.json.4." + ns + ".6.tmp", false, 3600s, true},
      {"index.html.7." + ns + ".9.tmp", false, 299s, false},
      {"review.md.7." + ns + ".9.tmp", false, -3600s, false},
      {"b.1." + ns + ".3.tmp", true, 3600s, false},
      // The child's own files, however old.
      {"notes.tmp", false, 3600s, false},
      {"level.2.tmp", false, 3600s, false},
      {"level.1.2.3.tmp", false, 3600s, false},
      {"level.1." + ns.substr(1) + ".3.tmp", false, 3600s, false},
      {"level.1." + ns + "0.3.tmp", false, 3600s, false},
      {"todos.md.TMP", false, 3600s, false},
      {"index.html", false, 3600s, false},
  };
  for (const auto& c : cases) {
    if (c.folder)
      fs::create_directories(dir / c.name);
    else
      write_text(dir / c.name, "x");
    // Comes after the creation, which would itself set a fresh time.
    set_mtime(dir / c.name, now - c.age);
  }
  // A link in the root must not lead the start-up clean-up out of it.
  const fs::path outside = current_home().home() / "outside";
  write_text(outside / "keep.tmp", "x");
  set_mtime(outside / "keep.tmp", now - 3600s);
  fs::create_symlink(outside, current_home().home() / "Pebblix" / "link");

  ::testing::internal::CaptureStderr();
  dream::cleanup_work_tmp_orphans(platform::system_clock(), current_home().paths());
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed);
  }
  EXPECT_TRUE(fs::exists(outside / "keep.tmp"));
  // The byte 0xff is not valid UTF-8, so the log shows U+FFFD in its place, while the file itself
  // is still removed by its real name.
  EXPECT_NE(log.find("→ 启动清理: 删 .tmp orphan w/odd\xef\xbf\xbd.json.4." + ns + ".6.tmp\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("w/index.html.1." + ns + ".3.tmp\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("notes.tmp"), std::string::npos) << log;

  // The data folder is the program's own: every old ".tmp" there goes.
  const fs::path data = current_home().data_dir();
  // In a work folder this name would stay, as 9 is not a 19-digit number.
  write_text(data / "memory.md.9.9.9.tmp", "x");
  set_mtime(data / "memory.md.9.9.9.tmp", now - 3600s);
  // Old and ending in ".tmp", but a folder, so it stays here too.
  fs::create_directories(data / "d.tmp");
  set_mtime(data / "d.tmp", now - 3600s);
  dream::cleanup_tmp_orphans(platform::system_clock(), current_home().paths());
  EXPECT_FALSE(fs::exists(data / "memory.md.9.9.9.tmp"));
  EXPECT_TRUE(fs::is_directory(data / "d.tmp"));
}

} // namespace
} // namespace pebblix::test
