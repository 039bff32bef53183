// Store writes while another connection holds the write lock: they wait for it, not fail.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "store/history.hpp"
#include "store_fixture.hpp"

namespace pebblix::test {
namespace {

using namespace std::chrono_literals;

// Holds a write transaction on `db` for 300 ms from another connection and thread, then commits;
// `write` runs once the lock is surely held.
void while_another_connection_writes(const std::filesystem::path& db,
                                     const std::function<void()>& write,
                                     const std::string& sql = "UPDATE threads SET preview = "
                                                              "'held' WHERE id = 'main'") {
  std::latch held(1);
  std::jthread other([&] {
    auto c = store::Connection::open(db).value();
    ASSERT_TRUE(c.exec("BEGIN IMMEDIATE; " + sql));
    held.count_down();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.exec("COMMIT"));
  });
  held.wait();
  write();
}

TEST(WriteWait, AppendAndPruneWaitForAnotherWriterAndSucceed) {
  auto s = open_store();
  add_thread(s, "main");
  append_n(s, "main", 3);
  while_another_connection_writes(s.db_path(), [&] {
    auto r = s.append_message("main", "user", "waited");
    EXPECT_TRUE(r) << r.error().full();
  });
  EXPECT_EQ(sql_text(s.db_path(), "SELECT content FROM messages WHERE id = 4"), "waited");
  EXPECT_EQ(sql_text(s.db_path(), "SELECT quote(current_leaf_id) FROM threads"), "4");

  while_another_connection_writes(s.db_path(), [&] {
    auto n = store::prune_old_messages(s.db_path(), 2);
    ASSERT_TRUE(n) << n.error().full();
    EXPECT_EQ(*n, 2u);
  });
  EXPECT_EQ(sql_text(s.db_path(), "SELECT group_concat(id) FROM messages"), "3,4");
  EXPECT_EQ(sql_text(s.db_path(), "SELECT preview FROM threads"), "held");
}

TEST(WriteWait, AMigrationWaitsForAnotherWriter) {
  auto db = case_db_path("fresh");
  while_another_connection_writes(
      db,
      [&] {
        auto s = store::StateStore::open(db);
        EXPECT_TRUE(s) << s.error().full();
      },
      "CREATE TABLE holder (x)");
  EXPECT_EQ(sql_text(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), "3");
}

} // namespace
} // namespace pebblix::test
