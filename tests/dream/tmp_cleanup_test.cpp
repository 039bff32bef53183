/*
 * Runs the clean-up of leftover temporary files over a prepared data folder, then checks which
 * entries are left and what went to stderr. Ages are set against the fixture's fixed time, so the
 * limit can be tested to the second.
 */
#include "dream/tmp_cleanup.hpp"

#include <gtest/gtest.h>

#include "dream_fixture.hpp"

namespace pebblix::dream {
namespace {
using namespace test;
using namespace std::chrono;

class Cleanup : public DreamTest {};

TEST_F(Cleanup, RemovesOnlyStaleTmpFiles) {
  fs::create_directories(data_dir());
  const auto now = fixed_time();
  struct Case {
    std::string name;
    platform::TimePoint t;
    bool dir;
    bool stays;
  };
  // The age must be over 300 seconds: 301 goes, exactly 300 stays, and a time in the future stays
  // too. The suffix is matched with its case, and a name that is nothing but the suffix counts.
  const std::vector<Case> cases = {
      {"a.json.tmp", now - seconds(301), false, false},
      {"b.json.tmp", now - seconds(300), false, true},
      {"c.json.tmp", now + hours(1), false, true},
      {"a.TMP", now - hours(5), false, true},
      {".tmp", now - hours(5), false, false},
      {"b.tmp", now - hours(5), true, true},
      {"memory.md", now - hours(5), false, true},
  };
  for (const auto& c : cases) {
    fs::path p = data_dir() / c.name;
    if (c.dir)
      fs::create_directories(p);
    else
      write_text(p, "x");
    // Set after the entry is made, since making it stamps the current time.
    set_mtime(p, c.t);
  }
  std::string err = stderr_of([&] { cleanup_tmp_orphans(clock, paths); });
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(data_dir() / c.name), c.stays) << c.name;
  // The line is written for the folder too, although it stays.
  for (const char* name : {"a.json.tmp", ".tmp", "b.tmp"})
    EXPECT_NE(err.find(std::string("→ dream cleanup: 删 .tmp orphan ") + name + "\n"),
              std::string::npos)
        << name;
  EXPECT_EQ(err.find("b.json.tmp"), std::string::npos);
}

TEST_F(Cleanup, NoDataFolderIsNothing) {
  std::string err = stderr_of([&] { cleanup_tmp_orphans(clock, paths); });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(data_dir()));
}

} // namespace
} // namespace pebblix::dream
