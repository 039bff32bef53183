// Start-up's thread "main": written on the first start only.
#include <gtest/gtest.h>

#include "app/main_thread.hpp"
#include "platform/fs.hpp"
#include "store/store_fixture.hpp"

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;

TEST(MainThread, TheFirstStartWritesTheRowAndLaterStartsLeaveIt) {
  auto s = open_store();
  // A fixed clock makes both timestamps and the index line below predictable to the second.
  platform::FixedClock clock(platform::from_unix_seconds(1700000000));
  auto r = app::ensure_main_thread(s, clock);
  ASSERT_TRUE(r) << r.error().full();

  auto row = s.get_thread("main");
  // Two levels: the read must succeed, and it must have found a row.
  ASSERT_TRUE(row && *row);
  // Every field as the first start must write it, spelled out here rather than taken from the
  // function that builds the row.
  store::ThreadMetadata expected;
  expected.id = "main";
  expected.preview = "(空)";
  expected.ephemeral = false;
  expected.model_provider = "deepseek";
  expected.created_at = 1700000000;
  expected.updated_at = 1700000000;
  expected.status = store::ThreadStatus::Running;
  expected.cwd = fs::current_path();
  expected.cli_version = "pebblix-desktop-1.2.0";
  expected.source = store::ThreadSource::Interactive;
  expected.title = "Pebblix Zuva";
  expected.archived = false;
  expected.memory_mode = "local";
  EXPECT_EQ(**row, expected);
  // The whole index file is compared, including the final newline, so a second line appended by a
  // later start would show up.
  const std::string line =
      R"({"thread_id":"main","thread_name":"Pebblix Zuva","updated_at":1700000000,"rollout_path":null})"
      "\n";
  EXPECT_EQ(read_text(s.session_index_path()), line);

  // One day on, the clock reads 1700086400. A start that rewrote the row would replace the
  // creation time with that value.
  clock.advance(std::chrono::hours(24));
  ASSERT_TRUE(app::ensure_main_thread(s, clock));
  EXPECT_EQ(s.get_thread("main").value()->created_at, 1700000000);
  EXPECT_EQ(read_text(s.session_index_path()), line);
}

TEST(MainThread, AnExistingUnusualRowStaysByteForByte) {
  auto s = open_store();
  // The values differ on purpose from what a first start writes, so any repair or normalising of
  // an existing row becomes visible.
  sql_exec(s.db_path(),
           "INSERT INTO threads (id, rollout_path, preview, ephemeral, model_provider, created_at, "
           "updated_at, status, path, cwd, cli_version, source, title, archived, archived_at, "
           "memory_mode, current_leaf_id) VALUES ('main', '/r', 'x', 2, 'other', 5, 6, "
           "'Archived', NULL, '/elsewhere', 'old', 'API', 'Another title', 1, 7, NULL, 42)");
  auto db_bytes = platform::read_file(s.db_path()).value();
  // quote() turns NULL into the text NULL and keeps strings in quotes. Joined bare, a single NULL
  // column would make the whole result NULL and hide the others.
  const char* kRow = "SELECT quote(id) || quote(rollout_path) || quote(preview) || "
                     "quote(ephemeral) || quote(status) || quote(cwd) || quote(source) || "
                     "quote(title) || quote(archived) || quote(current_leaf_id) FROM threads";
  auto row = sql_text(s.db_path(), kRow);

  platform::FixedClock clock(platform::from_unix_seconds(1800000000));
  auto r = app::ensure_main_thread(s, clock);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(sql_text(s.db_path(), kRow), row);
  // The bytes of the file also cover columns the query leaves out, such as `updated_at`.
  EXPECT_EQ(platform::read_file(s.db_path()).value(), db_bytes);
  EXPECT_FALSE(fs::exists(s.session_index_path()));
}

TEST(MainThread, ARowThatCannotBeReadIsAnError) {
  auto s = open_store();
  // SQLite keeps text that doesn't look like a number as text, even in an integer column, so this
  // row can be stored but its `created_at` can't be read as a time.
  sql_exec(s.db_path(),
           "INSERT INTO threads (id, preview, ephemeral, model_provider, created_at, updated_at, "
           "status, cwd, cli_version, source) VALUES ('main', 'x', 0, 'm', 'not a number', 1, "
           "'idle', '/', 'v', 'api')");
  auto r = app::ensure_main_thread(s, platform::system_clock());
  // A failed read must not pass for a missing row, which would lead to writing a new one over it.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("failed to read thread: ")) << r.error().full();
}

} // namespace
} // namespace pebblix::test
