// The reply branch of deleting a work, on a real state.db.
#include <gtest/gtest.h>

#include "store/state_store.hpp"
#include "support/temp_home.hpp"
#include "works/gallery.hpp"

namespace pebblix::works {
namespace {

// Fixture with one open state.db and one thread, "main". Messages go in through store_, while
// delete_work_reply is given the path and opens the file for itself, so the checks read back what
// a second connection wrote.
class ReplyDelete : public ::testing::Test {
protected:
  void SetUp() override {
    auto s = store::StateStore::open(db_path_);
    ASSERT_TRUE(s.has_value()) << s.error().full();
    store_.emplace(std::move(*s));
    store::ThreadMetadata t;
    t.id = "main";
    t.preview = "";
    t.model_provider = "deepseek";
    t.cwd = "/";
    t.cli_version = "test";
    ASSERT_TRUE(store_->upsert_thread(t).has_value());
  }
  // The role doubles as the text. An ASSERT here ends this helper, not the calling test.
  void append(const std::string& role, int n = 1) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(store_->append_message("main", role, role + " text").has_value());
  }
  // Builds the listing in the form delete_work_reply takes. The store hands out the newest 500
  // messages at most, oldest first.
  std::vector<ListedMessage> chain() {
    auto l = store_->list_messages("main", std::nullopt);
    EXPECT_TRUE(l.has_value());
    std::vector<ListedMessage> out;
    for (const auto& m : *l)
      out.push_back({m.id, m.role, m.parent_entry_id, m.content});
    return out;
  }
  std::vector<int64_t> ids() {
    std::vector<int64_t> out;
    for (const auto& m : chain())
      out.push_back(m.id);
    return out;
  }
  // A first message also yields nullopt, so a missing id is recorded as a failure to tell the two
  // apart.
  std::optional<int64_t> parent_of(int64_t id) {
    for (const auto& m : chain())
      if (m.id == id)
        return m.parent_entry_id;
    ADD_FAILURE() << "no message " << id;
    return std::nullopt;
  }

  std::filesystem::path db_path_ = pebblix::test::current_home().data_dir() / "state.db";
  platform::Paths paths_ = pebblix::test::current_home().paths();
  std::optional<store::StateStore> store_;
};

// The chain is 1-2-3-4. Deleting reply 4 takes request 3 along, so the leaf falls back to 2, and
// the pin on 4 is dropped.
TEST_F(ReplyDelete, NewestReplyAndItsRequestGoTheLeafMovesBack) {
  append("user");
  append("assistant");
  append("user");
  append("assistant");
  ASSERT_EQ(ids(), (std::vector<int64_t>{1, 2, 3, 4}));
  ASSERT_TRUE(toggle_pin(4, paths_).has_value());
  auto r = delete_work_reply(4, chain(), db_path_, paths_);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(store_->get_thread("main").value()->current_leaf_id, 2);
  EXPECT_TRUE(load_pins(paths_).pinned_ids.empty());
  append("user"); // the next message hangs below the new leaf
  // Freed ids are not handed out again: the new message is 5, not 3.
  EXPECT_EQ(parent_of(5), 2);
}

// Reply 1 has no request before it, so it goes alone and 2 becomes the root of the chain.
TEST_F(ReplyDelete, AFirstReplyGivesItsChildrenNoParent) {
  append("assistant");
  append("user");
  append("assistant");
  ASSERT_TRUE(delete_work_reply(1, chain(), db_path_, paths_).has_value());
  EXPECT_EQ(ids(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(parent_of(2), std::nullopt);
}

// Request 3 goes with reply 4, and 5 is hung below 2. The leaf was not deleted, so it stays 5.
TEST_F(ReplyDelete, AReplyInTheMiddleRelinksItsChild) {
  append("user");
  append("assistant");
  append("user");
  append("assistant");
  append("user");
  ASSERT_TRUE(delete_work_reply(4, chain(), db_path_, paths_).has_value());
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 2, 5}));
  EXPECT_EQ(parent_of(5), 2);
  EXPECT_EQ(store_->get_thread("main").value()->current_leaf_id, 5);
}

TEST_F(ReplyDelete, UserMessagesAndUnknownIdsAreRefusedAndNothingChanges) {
  append("user");
  append("assistant");
  // 1 exists but is a user message, 7 does not exist; both get the same error.
  for (int64_t id : {1, 7}) {
    auto r = delete_work_reply(id, chain(), db_path_, paths_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "work " + std::to_string(id) + " 不在历史里");
  }
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 2}));
}

TEST_F(ReplyDelete, BlockAtTheStartOfTheListingKeepsOlderHistoryReachable) {
  append("user", 2); // 1, 2: older than the 500 listed
  for (int i = 0; i < 250; ++i) {
    append("user");
    append("assistant");
  }
  auto listed = chain();
  ASSERT_EQ(listed.size(), 500u);
  ASSERT_EQ(listed[0].id, 3);
  // The listing holds 3 to 502. Deleting 4 also takes 3, whose parent 2 is outside the listing, so
  // 5 must be linked by the parent id stored in 3.
  ASSERT_TRUE(delete_work_reply(4, listed, db_path_, paths_).has_value());
  EXPECT_EQ(store_->count_chain_messages("main").value(), 500u);
  EXPECT_EQ(parent_of(5), 2);
  // 502 less 2 leaves 500, which fit one listing, so the chain now reaches back to 1.
  EXPECT_EQ(chain().front().id, 1);
}

TEST(ReplyDeleteDb, AnUnopenableDatabaseIsReported) {
  // The row makes 1 a valid reply, so the failure comes from the database and not from the id.
  std::vector<ListedMessage> c = {{1, "assistant", std::nullopt, ""}};
  auto r =
      delete_work_reply(1, c, pebblix::test::current_home().root() / "no" / "such" / "dir" / "x.db",
                        pebblix::test::current_home().paths());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("sqlite open 失败: ")) << r.error().text();
}

} // namespace
} // namespace pebblix::works
