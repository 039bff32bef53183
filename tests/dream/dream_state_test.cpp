/*
 * Checks when a dream is allowed and how its state is kept on disk. The gate tests compare stamps
 * with the fixture's clock, both directly and after marking successes and failures. The file tests
 * parse, load and save the state of the memory and of the projects. Parsing reports what is wrong
 * with a text, while loading replaces an unusable file with a fallback state: a damaged or
 * oversized memory state gets a stamp that delays the next dream, the projects' state an empty
 * map.
 */
#include "dream/dream_state.hpp"

#include <gtest/gtest.h>

#include "dream_fixture.hpp"
#include "platform/fs.hpp"

namespace pebblix::dream {
namespace {
using namespace test;
using namespace std::chrono;

// A negative d gives a stamp ahead of now.
std::string ago(platform::TimePoint now, seconds d) {
  return platform::rfc3339(now - d);
}

class Gate : public DreamTest {};

TEST_F(Gate, MemoryGateTable) {
  const auto now = fixed_time();
  struct Case {
    const char* name;
    size_t bytes;
    DreamState state;
    bool skipped;
  };
  // Fields not named keep their defaults, so each helper sets off one rule: a last dream without
  // failures, or failures without a last dream.
  auto last = [&](seconds d) { return DreamState{.last_dream_at = ago(now, d)}; };
  auto failed = [&](uint32_t n, seconds d) {
    return DreamState{.last_failure_at = ago(now, d), .consecutive_failures = n};
  };
  // The wait after a dream is 72000 seconds, 20 hours, and ends exactly there: 71999 holds back,
  // 72000 does not. A stamp ahead of the clock holds back up to the same distance; beyond it the
  // stamp is ignored like one that cannot be parsed, so it cannot block dreams for longer.
  // Failures cost 2 hours after one, 8 after three and 20 after seven, and nothing when their
  // stamp is missing or unreadable.
  const std::vector<Case> cases = {
      {"fresh 5120", 5120, {}, false},
      {"71999 s", 5120, last(seconds(71999)), true},
      {"72000 s", 5120, last(seconds(72000)), false},
      {"a minute ahead", 5120, last(seconds(-60)), true},
      {"72000 s ahead", 5120, last(seconds(-72000)), true},
      {"72001 s ahead counts as unreadable", 5120, last(seconds(-72001)), false},
      {"not a date", 5120, DreamState{.last_dream_at = "gestern"}, false},
      {"1 failure 1h59", 5120, failed(1, minutes(119)), true},
      {"1 failure 2h", 5120, failed(1, hours(2)), false},
      {"3 failures 7h59", 5120, failed(3, minutes(479)), true},
      {"3 failures 8h", 5120, failed(3, hours(8)), false},
      {"7 failures 19h59", 5120, failed(7, minutes(1199)), true},
      {"7 failures 20h", 5120, failed(7, hours(20)), false},
      {"2 failures, null stamp", 5120, DreamState{.consecutive_failures = 2}, false},
      {"2 failures, bad stamp", 5120, DreamState{.last_failure_at = "x", .consecutive_failures = 2},
       false},
  };
  for (const auto& c : cases) {
    auto r = should_dream(services, c.state, c.bytes);
    // should_dream returns the reason for skipping, so a value means that no dream runs.
    EXPECT_EQ(r.has_value(), c.skipped) << c.name;
    if (r)
      EXPECT_EQ(*r, kTooSoon) << c.name;
  }
  EXPECT_EQ(should_dream(services, {}, 5119), kTooSmall);
  // Size first, even when the time rules would also hold it back.
  EXPECT_EQ(should_dream(services, last(seconds(1)), 10), kTooSmall);
}

TEST_F(Gate, ProjectThrottleAndMarks) {
  ProjectDreamState state;
  // A project without a record gets a default throttle, which holds nothing back.
  EXPECT_FALSE(project_dream_throttled(services, get_project_throttle(state, "absent")));
  mark_project_dream_failure(services, state, "p");
  EXPECT_TRUE(project_dream_throttled(services, get_project_throttle(state, "p")));
  clock.advance(hours(2));
  EXPECT_FALSE(project_dream_throttled(services, get_project_throttle(state, "p")));
  mark_project_dream_success(services, state, "p");
  auto t = get_project_throttle(state, "p");
  EXPECT_EQ(t.consecutive_failures, 0u);
  EXPECT_FALSE(t.last_failure_at);
  // Success clears the failures but starts a wait of its own, so the project is throttled again at
  // once.
  EXPECT_TRUE(project_dream_throttled(services, t));

  DreamState d;
  for (int i = 0; i < 3; ++i)
    mark_dream_failure(services, d);
  EXPECT_EQ(d.consecutive_failures, 3u);
  // Failures leave last_dream_at empty, so a failed run is not taken for a dream.
  EXPECT_FALSE(d.last_dream_at);
  d.total_dreams = 0xFFFFFFFF;
  mark_dream_success(services, d);
  EXPECT_EQ(d.consecutive_failures, 0u);
  EXPECT_FALSE(d.last_failure_at);
  EXPECT_EQ(d.total_dreams, 0u); // wraps
  EXPECT_EQ(d.last_dream_at, platform::rfc3339(clock.now()));
}

class StateFiles : public DreamTest {};

TEST_F(StateFiles, DreamStateReadTable) {
  const std::string full = R"({"last_dream_at":"2025-03-01T00:00:00+00:00","total_dreams":3,)"
                           R"("total_removed":4,"total_pinned":5,"last_failure_at":null,)"
                           R"("consecutive_failures":1})";
  auto ok = parse_dream_state(full);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (DreamState{"2025-03-01T00:00:00+00:00", 3, 4, 5, std::nullopt, 1}));
  // The three totals are required, while the stamps and the failure count may be missing. The
  // unknown key x is ignored.
  auto lean = parse_dream_state(R"({"total_dreams":1,"total_removed":0,"total_pinned":0,"x":[]})");
  ASSERT_TRUE(lean);
  EXPECT_EQ(lean->consecutive_failures, 0u);
  EXPECT_FALSE(lean->last_failure_at);

  // Each error must contain the text beside it. 4294967296 is one more than 32 bits can hold:
  // numbers that do not fit are refused, not wrapped or rounded.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {R"({"total_removed":0,"total_pinned":0})", "missing field `total_dreams`"},
      {R"({"total_dreams":1,"total_dreams":2,"total_removed":0,"total_pinned":0})",
       "duplicate field `total_dreams`"},
      {R"({"total_dreams":4294967296,"total_removed":0,"total_pinned":0})", "4294967296"},
      {R"({"total_dreams":1.5,"total_removed":0,"total_pinned":0})", "1.5"},
      {R"({"total_dreams":-1,"total_removed":0,"total_pinned":0})", "-1"},
      {R"({"total_dreams":1,"total_removed":0,"total_pinned":0,"last_dream_at":7})", "integer"},
      {R"([1])", "struct DreamState"},
      {"{", "parse error"},
  };
  for (const auto& [text, needle] : damaged) {
    auto r = parse_dream_state(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(needle), std::string::npos) << text << " → " << r.error();
  }
  // In a project's record consecutive_failures is required, although parse_dream_state lets it
  // default to 0.
  auto t = parse_project_dream_state(
      R"({"per_project":{"a":{"last_dream_at":null,"last_failure_at":null}}})");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().find("consecutive_failures"), std::string::npos);
  auto dup = parse_project_dream_state(
      R"({"per_project":{"a":{"consecutive_failures":1,"consecutive_failures":2}}})");
  EXPECT_FALSE(dup);
  EXPECT_NE(parse_project_dream_state(R"({"per_project":{"a":1}})")
                .error()
                .find("struct ProjectDreamThrottle"),
            std::string::npos);
}

TEST_F(StateFiles, LoadingDamagedAndUnreadable) {
  const fs::path file = data_dir() / "dream_state.json";
  // These bytes are not valid UTF-8. They give the default state without a message, unlike the
  // damaged JSON below.
  write_text(file, "\xff\xfe");
  std::string err = stderr_of([&] { EXPECT_EQ(load_dream_state(services), DreamState{}); });
  EXPECT_EQ(err, "");

  // Damaged: reset to the newest backup's write time (the names' own stamps are not read).
  write_text(file, R"({"total_removed":0,"total_pinned":0,"total_dreams":9,"total_dreams":9})");
  write_text(data_dir() / "memory.md.bak.20990101_000000", "old");
  write_text(data_dir() / "memory.md.bak.20200101_000000", "new");
  // The write times contradict the names: the 2099 backup is 50 hours old and the 2020 one 3
  // hours, so a reset to 3 hours ago shows which of the two counts.
  set_mtime(data_dir() / "memory.md.bak.20990101_000000", fixed_time() - hours(50));
  set_mtime(data_dir() / "memory.md.bak.20200101_000000", fixed_time() - hours(3));
  DreamState reset;
  err = stderr_of([&] { reset = load_dream_state(services); });
  EXPECT_EQ(err, "→ dream: dream_state.json 损坏, 重置 (duplicate field `total_dreams`)\n");
  EXPECT_EQ(reset, DreamState{.last_dream_at = platform::rfc3339(fixed_time() - hours(3))});
  // Three hours lie within the 20-hour wait, so losing the state does not bring on an early dream.
  EXPECT_EQ(should_dream(services, reset, 6000), kTooSoon);

  // Without backups the reset time is now: the next dream waits 20 hours.
  fs::remove(data_dir() / "memory.md.bak.20990101_000000");
  fs::remove(data_dir() / "memory.md.bak.20200101_000000");
  stderr_of([&] { reset = load_dream_state(services); });
  EXPECT_EQ(reset.last_dream_at, platform::rfc3339(fixed_time()));
  clock.advance(seconds(71999));
  EXPECT_EQ(should_dream(services, reset, 6000), kTooSoon);
  clock.advance(seconds(1));
  EXPECT_FALSE(should_dream(services, reset, 6000));

  // Past its bound: one line, and the same reset as a damaged file; the file is not rewritten.
  pebblix::test::write_oversized(file, R"({"total_dreams":1,)", kMaxDreamStateBytes + 1);
  err = stderr_of([&] { reset = load_dream_state(services); });
  EXPECT_EQ(err, "⚠️ " + file.string() + " 超过 1048576 bytes 的上限, 没有读, 文件原样保留\n");
  // The clock has advanced by 71999 + 1 seconds, so the reset to now lies 72000 seconds after the
  // fixed time.
  EXPECT_EQ(reset.last_dream_at, platform::rfc3339(fixed_time() + seconds(72000)));
  EXPECT_EQ(fs::file_size(file), kMaxDreamStateBytes + 1);
  pebblix::test::write_oversized(data_dir() / "project_dream_state.json", "{",
                                 kMaxProjectDreamStateBytes + 1);
  stderr_of([&] { EXPECT_TRUE(load_project_dream_state(services).per_project.empty()); });

  // The record of a lacks its failure count, and this one incomplete record resets the whole map.
  write_text(data_dir() / "project_dream_state.json", R"({"per_project":{"a":{}}})");
  ProjectDreamState p;
  err = stderr_of([&] { p = load_project_dream_state(services); });
  EXPECT_TRUE(p.per_project.empty());
  EXPECT_NE(err.find("→ project_dream_state.json 损坏, 重置 ("), std::string::npos);
  EXPECT_NE(err.find(") — 下次启动 3 个项目可能各做一次梦"), std::string::npos);
}

TEST_F(StateFiles, SaveWritesWholeIndentedFiles) {
  DreamState s{"2025-03-14T09:30:05+00:00", 2, 7, 1, std::nullopt, 0};
  ASSERT_TRUE(save_dream_state(services, s));
  // Absent stamps are written as null, and the file ends without a line break.
  EXPECT_EQ(read_text(data_dir() / "dream_state.json"),
            "{\n"
            "  \"last_dream_at\": \"2025-03-14T09:30:05+00:00\",\n"
            "  \"total_dreams\": 2,\n"
            "  \"total_removed\": 7,\n"
            "  \"total_pinned\": 1,\n"
            "  \"last_failure_at\": null,\n"
            "  \"consecutive_failures\": 0\n"
            "}");
  EXPECT_EQ(mode_of(data_dir() / "dream_state.json"), 0600u);
  EXPECT_EQ(load_dream_state(services), s);

  ProjectDreamState p;
  mark_project_dream_failure(services, p, "贪吃蛇");
  ASSERT_TRUE(save_project_dream_state(services, p));
  EXPECT_EQ(load_project_dream_state(services), p);
  // The project's name is written as it is, without escapes.
  EXPECT_EQ(read_text(data_dir() / "project_dream_state.json"),
            "{\n  \"per_project\": {\n    \"贪吃蛇\": {\n      \"last_dream_at\": null,\n"
            "      \"consecutive_failures\": 1,\n      \"last_failure_at\": "
            "\"2025-03-14T09:30:05+00:00\"\n"
            "    }\n  }\n}");
  // No temporary file may remain beside the saved ones.
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();

  // A folder in the file's place: the save fails and the folder stays.
  fs::remove(data_dir() / "dream_state.json");
  // The inner folder lets the test see that the contents survive the failed save too.
  fs::create_directories(data_dir() / "dream_state.json" / "x");
  EXPECT_FALSE(save_dream_state(services, s));
  EXPECT_TRUE(fs::is_directory(data_dir() / "dream_state.json" / "x"));
}

} // namespace
} // namespace pebblix::dream
