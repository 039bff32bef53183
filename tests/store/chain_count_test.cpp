// The chain count the store keeps between calls: exact after every way the file can change, by
// the store itself or through any other connection.
#include <gtest/gtest.h>

#include <functional>

#include "store/history.hpp"
#include "store/state_store.hpp"
#include "store_fixture.hpp"
#include "works/gallery.hpp"

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;

// What a store that never counted before walks: the truth.
uint64_t fresh_count(const fs::path& db, const std::string& thread = "main") {
  auto s = store::StateStore::open(db);
  EXPECT_TRUE(s) << s.error().full();
  auto n = s->count_chain_messages(thread);
  EXPECT_TRUE(n) << n.error().full();
  return n.value_or(UINT64_MAX);
}

uint64_t count(store::StateStore& s, const std::string& thread = "main") {
  auto n = s.count_chain_messages(thread);
  EXPECT_TRUE(n) << n.error().full();
  return n.value_or(UINT64_MAX);
}

store::StoreResult<uint64_t> prune_old(store::StateStore& s, int64_t before_id) {
  return store::prune_old_messages(s.db_path(), before_id);
}

std::vector<works::ListedMessage> listed(store::StateStore& s) {
  std::vector<works::ListedMessage> out;
  auto messages = s.list_messages("main", std::nullopt);
  EXPECT_TRUE(messages) << messages.error().full();
  for (const auto& m : messages.value_or(std::vector<store::MessageRecord>{}))
    out.push_back({m.id, m.role, m.parent_entry_id, m.content});
  return out;
}

class ChainCount : public ::testing::Test {
protected:
  void SetUp() override {
    add_thread(s, "main");
    add_thread(s, "other");
    append_n(s, "main", 10);
    ASSERT_EQ(count(s), 10u); // the count is held from here on
  }
  store::StateStore s =
      open_store(case_db_path(::testing::UnitTest::GetInstance()->current_test_info()->name()));
};

TEST_F(ChainCount, EachAppendOfTheStoreKeepsItExact) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(s.append_message("main", "user", "more"));
    EXPECT_EQ(count(s), 10u + i);
  }
  // Another thread's appends change nothing here, and its own count starts right.
  append_n(s, "other", 2);
  EXPECT_EQ(count(s), 13u);
  EXPECT_EQ(count(s, "other"), 2u);
  ASSERT_TRUE(s.append_message("other", "user", "x"));
  EXPECT_EQ(count(s, "other"), 3u);
  EXPECT_EQ(fresh_count(s.db_path()), 13u);
  EXPECT_EQ(fresh_count(s.db_path(), "other"), 3u);
}

TEST_F(ChainCount, AFailedAppendLeavesItExact) {
  sql_exec(s.db_path(), "CREATE TRIGGER refuse BEFORE UPDATE OF current_leaf_id ON threads "
                        "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(s.append_message("main", "user", "x"));
  EXPECT_EQ(count(s), 10u);
  sql_exec(s.db_path(), "DROP TRIGGER refuse");
  ASSERT_TRUE(s.append_message("main", "user", "x"));
  EXPECT_EQ(count(s), 11u);
}

// Every writer that is not the store's own appends: each works on a connection of its own.
TEST_F(ChainCount, AWriteThroughAnyOtherConnectionIsSeen) {
  struct Case {
    std::string name;
    std::function<void(store::StateStore&)> change;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"prune", [](store::StateStore& st) { ASSERT_EQ(*prune_old(st, 4), 4u); }, 6},
      {"prune of the leaf", [](store::StateStore& st) { ASSERT_EQ(*prune_old(st, 10), 10u); }, 0},
      {"delete a work (relink)",
       [](store::StateStore& st) {
         auto r = works::delete_work_reply(6, listed(st), st.db_path(), current_home().paths());
         ASSERT_TRUE(r) << r.error().text();
       },
       8},
      {"delete the newest work (the leaf moves)",
       [](store::StateStore& st) {
         auto r = works::delete_work_reply(10, listed(st), st.db_path(), current_home().paths());
         ASSERT_TRUE(r) << r.error().text();
       },
       8},
      {"another store appends",
       [](store::StateStore& st) {
         auto other = open_store(st.db_path());
         ASSERT_TRUE(other.append_message("main", "user", "from elsewhere"));
       },
       11},
      {"raw SQL cuts a link",
       [](store::StateStore& st) {
         sql_exec(st.db_path(), "UPDATE messages SET parent_entry_id = NULL WHERE id = 8");
       },
       3},
      {"raw SQL moves the leaf",
       [](store::StateStore& st) {
         sql_exec(st.db_path(), "UPDATE threads SET current_leaf_id = 5 WHERE id = 'main'");
       },
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = open_store(case_db_path(std::string("writer ") + c.name));
    add_thread(st, "main");
    append_n(st, "main", 10);
    ASSERT_EQ(count(st), 10u);
    c.change(st);
    EXPECT_EQ(count(st), c.expected);
    EXPECT_EQ(fresh_count(st.db_path()), c.expected);
    // And the store's own appends go on from the new count.
    ASSERT_TRUE(st.append_message("main", "user", "after"));
    EXPECT_EQ(count(st), fresh_count(st.db_path()));
  }
  // An append straight after the foreign write, with no count in between to notice it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ", then an append at once");
    auto st = open_store(case_db_path(std::string("append after ") + c.name));
    add_thread(st, "main");
    append_n(st, "main", 10);
    ASSERT_EQ(count(st), 10u);
    c.change(st);
    ASSERT_TRUE(st.append_message("main", "user", "after"));
    EXPECT_EQ(count(st), c.expected + 1);
    EXPECT_EQ(fresh_count(st.db_path()), c.expected + 1);
  }
}

TEST_F(ChainCount, TwoStoresOnOneFileEachStayExact) {
  auto other = open_store(s.db_path());
  EXPECT_EQ(count(other), 10u);
  ASSERT_TRUE(other.append_message("main", "user", "b1"));
  EXPECT_EQ(count(s), 11u);
  ASSERT_TRUE(s.append_message("main", "user", "a1"));
  ASSERT_TRUE(s.append_message("main", "user", "a2"));
  EXPECT_EQ(count(other), 13u);
  EXPECT_EQ(count(s), 13u);
  // A copy shares the count with its original and keeps it exact too.
  store::StateStore copy = s;
  ASSERT_TRUE(copy.append_message("main", "user", "c1"));
  EXPECT_EQ(count(s), 14u);
  EXPECT_EQ(count(other), 14u);
}

TEST_F(ChainCount, AFileReplacedAtThePathIsCountedAfresh) {
  const fs::path db = s.db_path();
  fs::path moved = db;
  moved += ".old";
  fs::rename(db, moved);
  {
    auto fresh = open_store(db); // a new file with the schema
    add_thread(fresh, "main");
    append_n(fresh, "main", 3);
  }
  EXPECT_EQ(count(s), 3u);
  ASSERT_TRUE(s.append_message("main", "user", "x"));
  EXPECT_EQ(count(s), 4u);
  EXPECT_EQ(fresh_count(db), 4u);
  EXPECT_EQ(fresh_count(moved), 10u); // the old file got nothing
}

} // namespace
} // namespace pebblix::test
