// The message tree: appends below the leaf, the chain walk and its bounds.
#include <gtest/gtest.h>

#include <limits>

#include "store/state_store.hpp"
#include "store_fixture.hpp"

namespace pebblix::test {
namespace {

// The largest limit still taken at its word; one more is treated as no limit.
constexpr uint64_t kI64Max = std::numeric_limits<int64_t>::max();

// The inner query fixes the row order before the rows are joined. quote() writes a missing parent
// as the text NULL, because joining a real NULL with || would make the whole entry NULL and
// group_concat would skip it. Two linked messages read as "1:NULL,2:1".
const char* kLinks = "SELECT group_concat(id || ':' || quote(parent_entry_id)) FROM "
                     "(SELECT * FROM messages ORDER BY id)";
// Quoted so that an empty leaf reads as the text NULL and can be told from a missing thread row.
const char* kLeaf = "SELECT quote(current_leaf_id) FROM threads WHERE id = 'main'";

// Opens a store on a fixed clock with one thread, main. The clock is declared before the store and
// so outlives it. The store sits in an optional because it exists only after open has succeeded in
// SetUp.
class MessageTree : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = store::StateStore::open(test_db_path(), clock_);
    ASSERT_TRUE(opened) << opened.error().full();
    store_.emplace(std::move(*opened));
    add_thread(*store_, "main");
  }
  store::StateStore& s() { return *store_; }
  // On failure it returns a marker and not an empty list, so an error cannot match a case that
  // expects no messages.
  std::vector<std::string> listed(std::optional<uint64_t> limit, const std::string& t = "main") {
    auto r = s().list_messages(t, limit);
    EXPECT_TRUE(r) << r.error().full();
    return r ? contents(*r) : std::vector<std::string>{"<error>"};
  }

  platform::FixedClock clock_{platform::from_unix_seconds(1700000000)};
  std::optional<store::StateStore> store_;
};

// Both appends fall in the same second, as the clock stands still, so their order can come from
// the links but not from the time.
TEST_F(MessageTree, EachAppendHangsBelowTheLeafAndBecomesIt) {
  ASSERT_TRUE(s().append_message("main", "user", "你好", Json{{"k", 1}, {"a", {1, 2}}}));
  EXPECT_EQ(sql_text(s().db_path(), kLinks), "1:NULL");
  EXPECT_EQ(sql_text(s().db_path(), kLeaf), "1");
  ASSERT_TRUE(s().append_message("main", "assistant", "hi")); // the same second
  EXPECT_EQ(sql_text(s().db_path(), kLinks), "1:NULL,2:1");
  EXPECT_EQ(sql_text(s().db_path(), kLeaf), "2");

  auto all = s().list_messages("main", std::nullopt);
  ASSERT_TRUE(all) << all.error().full();
  ASSERT_EQ(all->size(), 2u);
  // The first record has no parent, written as {}, and the second has parent 1. The missing
  // payload of the second comes back as nullopt.
  EXPECT_EQ((*all)[0],
            (store::MessageRecord{
                1, "main", "user", "你好", Json{{"k", 1}, {"a", {1, 2}}}, 1700000000, {}}));
  EXPECT_EQ((*all)[1],
            (store::MessageRecord{2, "main", "assistant", "hi", std::nullopt, 1700000000, 1}));
  // The payload is compared as stored text, which also pins that k stays before a.
  EXPECT_EQ(sql_text(s().db_path(), "SELECT item_json FROM messages WHERE id = 1"),
            R"({"k":1,"a":[1,2]})");
}

// Each way of failing has its own outermost text: an unknown thread, content that is not UTF-8, a
// payload that cannot be serialized, and a leaf update that is refused.
TEST_F(MessageTree, AFailedAppendStoresNothing) {
  struct Case {
    std::string thread, content, outermost;
  };
  const std::vector<Case> cases = {
      {"nobody", "x", "failed to query thread current leaf id for thread nobody"},
      // The store could never list such a row again.
      {"main", "bad\xff", "failed to append message for thread main"},
  };
  for (const auto& c : cases) {
    auto r = s().append_message(c.thread, "user", c.content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), c.outermost);
  }
  // The bad byte is in the payload here and the content is valid, so the failure comes from
  // serializing the JSON.
  auto r = s().append_message("main", "user", "x", Json(std::string("\xff")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "failed to serialize message item payload");

  // The leaf update fails after the insert: the insert goes too.
  sql_exec(s().db_path(), "CREATE TRIGGER refuse BEFORE UPDATE OF current_leaf_id ON threads "
                          "BEGIN SELECT RAISE(ABORT, 'no'); END;");
  r = s().append_message("main", "user", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to update thread current leaf id for thread main: no");
  // A count of zero covers the earlier failed appends as well, since none of them may have left a
  // row.
  EXPECT_EQ(sql_text(s().db_path(), "SELECT CAST(count(*) AS TEXT) FROM messages"), "0");
  EXPECT_EQ(sql_text(s().db_path(), kLeaf), "NULL");
}

// The walk starts at the leaf and goes up, but the result runs oldest first: a limit of 3 gives
// m8, m9, m10. A limit of 0 still returns the leaf, the same as 1, so callers that want nothing
// must handle that themselves.
TEST_F(MessageTree, TheLimitCountsBackFromTheLeaf) {
  append_n(s(), "main", 10);
  struct Case {
    std::optional<uint64_t> limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {3, range(8, 10)},
      {std::nullopt, range(1, 10)},
      {10, range(1, 10)},
      {11, range(1, 10)},
      {1, {"m10"}},
      {0, {"m10"}},
      {kI64Max, range(1, 10)},
      {kI64Max + 1, range(1, 10)},
      {UINT64_MAX, range(1, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(listed(c.limit), c.expected);
  }
}

// The chain is longer than the default of 500, which separates the two readings of a limit:
// without one, or above the signed range, the walk keeps m101 to m600, while an explicit 600
// returns the whole chain.
TEST_F(MessageTree, WithoutALimitAListingStopsAtFiveHundredButTheCountDoesNot) {
  bulk_chain(s().db_path(), "main", 600);
  struct Case {
    std::optional<uint64_t> limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, range(101, 600)},
      {kI64Max + 1, range(101, 600)},
      {600, range(1, 600)},
      {kI64Max, range(1, 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(listed(c.limit), c.expected);
  }
  EXPECT_EQ(s().count_chain_messages("main").value(), 600u);
  // Rows off the chain are not counted.
  sql_exec(s().db_path(), "UPDATE messages SET parent_entry_id = NULL WHERE id = 401");
  EXPECT_EQ(s().count_chain_messages("main").value(), 200u);
  EXPECT_EQ(s().count_chain_messages("nobody").value(), 0u);
}

// The walk must stop before it visits message 4 a second time, so the listing has 2, 3 and 4 once
// each and message 1 is no longer reachable.
TEST_F(MessageTree, ACycleOfLinksEndsTheWalk) {
  append_n(s(), "main", 4);
  sql_exec(s().db_path(), "UPDATE messages SET parent_entry_id = 4 WHERE id = 2"); // 4→3→2→4
  for (std::optional<uint64_t> limit :
       {std::optional<uint64_t>{}, std::optional<uint64_t>{kI64Max}, std::optional<uint64_t>{2}}) {
    SCOPED_TRACE(limit ? std::to_string(*limit) : "none");
    // Comparing an optional with 2u is false when it is empty. The limit of 2 ends the walk before
    // the cycle closes, so it gives m3 and m4; the others are ended by the cycle itself.
    auto expected = limit == 2u ? range(3, 4) : range(2, 4);
    EXPECT_EQ(listed(limit), expected);
  }
  EXPECT_EQ(s().count_chain_messages("main").value(), 3u);
}

// A message that is its own parent: the walk passes it once, at the leaf or further up; without
// the check the count's walk would go on to the end of int64.
TEST_F(MessageTree, AMessageThatIsItsOwnParentEndsTheWalk) {
  append_n(s(), "main", 4);
  struct Case {
    int64_t id;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{4, range(4, 4)}, Case{3, range(3, 4)}, Case{1, range(1, 4)}}) {
    SCOPED_TRACE(c.id);
    // Restores the plain chain, in which each parent is the id before it, so that one case's loop
    // does not carry into the next.
    sql_exec(s().db_path(), "UPDATE messages SET parent_entry_id = CASE WHEN id = 1 THEN NULL "
                            "ELSE id - 1 END");
    // With 3 as its own parent, the walk goes 4, 3 and stops, giving two messages; with 1 it
    // passes the whole chain first.
    sql_exec(s().db_path(),
             "UPDATE messages SET parent_entry_id = id WHERE id = " + std::to_string(c.id));
    for (std::optional<uint64_t> limit : {std::optional<uint64_t>{}, std::optional(kI64Max)})
      EXPECT_EQ(listed(limit), c.expected);
    EXPECT_EQ(s().count_chain_messages("main").value(), c.expected.size());
  }
}

// Main's leaf is pointed at a message of the other thread. The walk goes by parent links and does
// not filter by thread, so both of other's messages are listed for main.
TEST_F(MessageTree, TheWalkFollowsLinksAcrossThreads) {
  add_thread(s(), "other");
  append_n(s(), "other", 2);
  sql_exec(s().db_path(), "UPDATE threads SET current_leaf_id = 2 WHERE id = 'main'");
  EXPECT_EQ(listed(std::nullopt), range(1, 2));
  // Listing an unknown thread gives an empty result, whereas appending to one is an error.
  EXPECT_EQ(listed(std::nullopt, "nobody"), std::vector<std::string>{});
}

// Messages 1 and 2 are still in the table, but the walk starts at the leaf row, and without it
// nothing is reachable. A raw DELETE leaves the thread pointing at 3.
TEST_F(MessageTree, ADeletedLeafListsEmptyUntilTheNextAppend) {
  append_n(s(), "main", 3);
  sql_exec(s().db_path(), "DELETE FROM messages WHERE id = 3");
  EXPECT_EQ(listed(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(s().count_chain_messages("main").value(), 0u);
  // The append takes the dangling leaf 3 as parent without checking that it exists. The new
  // message gets id 4, and a walk from it ends at the missing parent.
  ASSERT_TRUE(s().append_message("main", "user", "new"));
  // Ids are never reused, so the dangling link can never name the new row.
  EXPECT_EQ(sql_text(s().db_path(), "SELECT id || ':' || parent_entry_id FROM messages "
                                    "WHERE content = 'new'"),
            "4:3");
  EXPECT_EQ(listed(std::nullopt), std::vector<std::string>{"new"});
}

// Message 3 sits in the middle of the chain, so a full listing must read it while a short one need
// not.
TEST_F(MessageTree, ARowThatCannotBeReadFailsEveryListingThatReachesIt) {
  append_n(s(), "main", 5);
  struct Case {
    std::string set;
    std::string outermost;
  };
  // The blob cases hold bytes that would be valid as text, for instance x'7b7d' for {} and x'6d33'
  // for m3, so it is the storage class that is refused. The 257 nested arrays are well-formed JSON
  // and fail by their depth.
  const std::vector<Case> cases = {
      {"item_json = ''", "failed to parse message item json in thread main"},
      {"item_json = '{no'", "failed to parse message item json in thread main"},
      {"item_json = x'7b7d'", "failed to read item json"},
      {"item_json = '" + std::string(257, '[') + std::string(257, ']') + "'",
       "failed to parse message item json in thread main"},
      // Text that is not UTF-8 is read lossily (see the history pages); a blob is not text.
      {"content = x'6d33'", "failed to read message content"},
      {"role = x'00'", "failed to read message role"},
      {"created_at = 'later'", "failed to read message timestamp"},
      {"thread_id = x'6d61696e'", "failed to read message thread id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // Resets each column the cases touch before applying the next damage, so that the error comes
    // from the current case alone.
    sql_exec(s().db_path(), "UPDATE messages SET item_json = NULL, content = 'm3', role = 'user', "
                            "created_at = 1, thread_id = 'main' WHERE id = 3; "
                            "UPDATE messages SET " +
                                c.set + " WHERE id = 3");
    auto r = s().list_messages("main", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), c.outermost);
    // Two steps from the leaf read messages 5 and 4 and stop before the damaged row.
    EXPECT_EQ(listed(2), range(4, 5)); // a listing that stops short is fine
  }
}

} // namespace
} // namespace pebblix::test
