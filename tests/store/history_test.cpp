// History pages and pruning, through the store functions and through the two command bodies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "app/command_bodies.hpp"
#include "app/run.hpp"
#include "platform/fs.hpp"
#include "store/history.hpp"
#include "store_fixture.hpp"

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;
// Held as unsigned so that the cases can step past it: adding 1 gives 2^63, the first value
// outside the signed range, without signed overflow.
constexpr uint64_t kI64Max = std::numeric_limits<int64_t>::max();

// Reduces a page to its contents, in the order the store returns them. A failed load is recorded
// as a test failure and then yields an empty list, so the caller's comparison still runs; a case
// that expects nothing therefore cannot pass on an error unnoticed.
std::vector<std::string> page_contents(store::StateStore& s, uint64_t offset, uint64_t limit) {
  auto page = store::load_history_page(s, offset, limit);
  EXPECT_TRUE(page) << page.error().full();
  std::vector<std::string> out;
  if (page)
    for (const auto& t : *page)
      out.push_back(t.content);
  return out;
}

// The offset counts messages to skip from the newest end, the limit how many to take before that
// point, and the page itself runs oldest first. With 50 messages, {20, 20} skips m31 to m50 and
// gives m11 to m30; {45, 100} has five messages left and gives m1 to m5.
TEST(HistoryPage, PagesCountBackFromTheNewestMessage) {
  auto s = open_store();
  add_thread(s, "main");
  bulk_chain(s.db_path(), "main", 50);
  struct Case {
    uint64_t offset, limit;
    std::vector<std::string> expected;
  };
  // The order of the large cases matters for what they prove. {10, kI64Max} sums to 2^63+9, which
  // does not wrap, so the ten newest are dropped from the full listing. {2, UINT64_MAX} wraps to
  // 1, which is less than the offset, so no message is left for the page.
  const std::vector<Case> cases = {
      {0, 20, range(31, 50)},
      {20, 20, range(11, 30)},
      {40, 20, range(1, 10)},
      {45, 100, range(1, 5)},
      {50, 20, {}},
      {70, 20, {}},
      {0, 0, {}},
      {10, 0, {}},
      {0, 1, {"m50"}},
      // Beyond the signed range the listing holds its default 500, here all 50.
      {10, kI64Max, range(1, 40)},
      {0, UINT64_MAX, range(1, 50)},
      // The sum wraps past 2^64 to a small number: nothing.
      {UINT64_MAX, 2, {}},
      {2, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.limit));
    EXPECT_EQ(page_contents(s, c.offset, c.limit), c.expected);
  }
}

// Needs more than 500 messages, since with fewer the default listing and the full chain look the
// same.
TEST(HistoryPage, BeyondTheSignedRangeAPageSeesOnlyTheNewestFiveHundred) {
  auto s = open_store();
  add_thread(s, "main");
  bulk_chain(s.db_path(), "main", 600);
  // The sum is 2^64-101: no wrap, but outside the signed range. The listing then holds m101 to
  // m600, and skipping the newest 100 leaves m101 to m500.
  EXPECT_EQ(page_contents(s, 100, UINT64_MAX - 200), range(101, 500));
  // An ordinary sum of 700 exceeds the 600 messages present, so the whole chain is read and the
  // page reaches back to m1.
  EXPECT_EQ(page_contents(s, 100, 600), range(1, 500));
  // A sum of exactly 2^63-1 is still inside the range: all of it.
  EXPECT_EQ(page_contents(s, 100, kI64Max - 100), range(1, 500));
  // One more than the limit above brings the sum to 2^63, and the page loses m1 to m100. The pair
  // pins the boundary to a single step.
  EXPECT_EQ(page_contents(s, 100, kI64Max - 99), range(101, 500));
}

// Compares the dumped text and not the parsed fields, so the order of the keys is part of what is
// checked.
TEST(HistoryPage, EntriesCarryTheMessageIdAfterTheThreeFields) {
  auto s = open_store();
  add_thread(s, "main");
  append_n(s, "main", 2);
  auto page = store::load_history_page(s, 0, 1);
  ASSERT_TRUE(page) << page.error().full();
  ASSERT_EQ(page->size(), 1u);
  // The timestamp is read back from the row, which keeps the expected text independent of when the
  // test runs.
  auto created =
      sql_text(s.db_path(), "SELECT CAST(created_at AS TEXT) FROM messages WHERE id = 2");
  EXPECT_EQ(store::to_json(page->front()).dump(),
            R"({"role":"assistant","content":"m2","created_at":)" + created + R"(,"id":2})");
}

// Goes through the ways a history can be empty: no thread row, a thread without messages, and a
// thread whose messages were pruned. Each must give an empty page and not an error.
TEST(HistoryPage, AnEmptyOrPrunedHistoryGivesAnEmptyPage) {
  auto s = open_store();
  EXPECT_EQ(page_contents(s, 0, 20), std::vector<std::string>{}); // no thread row at all
  add_thread(s, "main");
  EXPECT_EQ(page_contents(s, 0, 20), std::vector<std::string>{});
  append_n(s, "main", 3);
  // The bound is inclusive: with ids 1 to 3, a prune at 3 removes the message with id 3 as well.
  ASSERT_EQ(store::prune_old_messages(s.db_path(), 3).value(), 3u);
  EXPECT_EQ(page_contents(s, 0, 20), std::vector<std::string>{});
  // The append after a full prune must start a readable chain again, with the new message as its
  // sole entry.
  ASSERT_TRUE(s.append_message("main", "user", "again"));
  EXPECT_EQ(page_contents(s, 0, 20), std::vector<std::string>{"again"});
}

// Content that is not UTF-8 (written by an older build, edited by hand, damaged on disk) is
// read with U+FFFD for each invalid sequence, and every page around it comes back whole. The
// store's own writes still refuse such text; a content that is not text at all still fails.
TEST(HistoryPage, ContentThatIsNotUtf8IsReadLossilyAndThePagesGoOn) {
  auto s = open_store();
  add_thread(s, "main");
  bulk_chain(s.db_path(), "main", 30);
  const std::string r = "\xEF\xBF\xBD"; // U+FFFD
  struct Case {
    int message;
    const char* bytes; // hex of the stored content
    std::string read;
  };
  const Case cases[] = {
      {25, "61FF62", "a" + r + "b"},
      {12, "C3", r},                          // a sequence cut short
      {13, "E6977821", r + "x!"},             // one U+FFFD for the cut prefix of 日
      {14, "EDA080", r + r + r},              // an encoded surrogate: three bad bytes
      {15, "F0908D88E4BDA0", "\U00010348你"}, // valid text, for contrast
  };
  // The cast keeps the bytes as they are but gives them the storage class TEXT; a bare X'..'
  // literal would be stored as a blob, which is the failing case further down. Rows are found by
  // their original content, so each message may be damaged once.
  for (const auto& c : cases)
    sql_exec(s.db_path(), "UPDATE messages SET content = CAST(X'" + std::string(c.bytes) +
                              "' AS TEXT) WHERE content = 'm" + std::to_string(c.message) + "'");
  // The expected list is the plain chain with the damaged places replaced; message n sits at index
  // n-1.
  std::vector<std::string> want = range(1, 30);
  for (const auto& c : cases)
    want[static_cast<size_t>(c.message - 1)] = c.read;
  std::vector<std::string> pages;
  // Offsets run from the oldest page to the newest, so that the joined pages come out in chain
  // order: m1 to m10, then m11 to m20, then m21 to m30.
  for (uint64_t offset : {20, 10, 0}) {
    auto page = page_contents(s, offset, 10);
    pages.insert(pages.end(), page.begin(), page.end());
  }
  EXPECT_EQ(pages, want);
  // The unpaged listing must read the damaged rows the same way as the pages do.
  auto listed = s.list_messages("main", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_EQ(contents(*listed), want);

  // The refused append must leave no row behind, so the newest message is still m30.
  EXPECT_FALSE(s.append_message("main", "user", "bad \xFF"));
  EXPECT_EQ(page_contents(s, 0, 1), std::vector<std::string>{"m30"});

  // The bytes spell m3, so it is the blob type and not the text that makes the read fail. The page
  // at offset 20 covers messages 1 to 10 and so reaches this row.
  sql_exec(s.db_path(), "UPDATE messages SET content = X'6D33' WHERE content = 'm3'");
  auto broken = store::load_history_page(s, 20, 10);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().outermost(), "failed to read message content");
}

// Ids are shared between threads, so the two appends to main lie on both sides of those to other.
// A prune at 5 covers ids 1 to 5 but may remove just 1, 2 and 3.
TEST(Prune, DeletesOnlyTheOlderMessagesOfMain) {
  auto s = open_store();
  add_thread(s, "main");
  add_thread(s, "other");
  append_n(s, "main", 3);  // ids 1-3
  append_n(s, "other", 2); // ids 4-5
  append_n(s, "main", 2);  // ids 6-7
  // Captures ids and parent links together, so a deleted row and a changed link would both show.
  // The quote() call turns a NULL parent into text; without it the concatenation would be NULL and
  // the row would drop out.
  auto other_rows = [&] {
    return sql_text(s.db_path(), "SELECT group_concat(id || quote(parent_entry_id)) FROM "
                                 "messages WHERE thread_id = 'other'");
  };
  auto before = other_rows();
  auto n = store::prune_old_messages(s.db_path(), 5);
  ASSERT_TRUE(n) << n.error().full();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(other_rows(), before);
  // The chain now ends at message 6 ("m1" of the second run), whose parent is gone; the leaf is
  // untouched.
  EXPECT_EQ(page_contents(s, 0, 20), range(1, 2));
  EXPECT_EQ(sql_text(s.db_path(), "SELECT quote(current_leaf_id) FROM threads WHERE id = 'main'"),
            "7");
  // Repeating the same prune finds nothing left at or below the bound and succeeds with a count of
  // zero.
  EXPECT_EQ(store::prune_old_messages(s.db_path(), 5).value(), 0u);
}

// Main holds ids 1 to 5 with leaf 5. A prune at 3 leaves the leaf in place, while a prune at 5
// takes the leaf too, and the thread must then point at nothing.
TEST(Prune, ALeafThatWentIsClearedSoTheNextMessageStartsAFreshChain) {
  struct Case {
    int64_t before;
    std::string leaf;
  };
  const std::vector<Case> cases = {
      {3, "5"},
      {5, "NULL"},
      {std::numeric_limits<int64_t>::max(), "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // Each case gets a database of its own, since the expected leaf and parent values depend on
    // ids starting at 1.
    auto db = case_db_path("leaf" + std::to_string(c.before));
    auto s = open_store(db);
    add_thread(s, "main");
    add_thread(s, "other");
    append_n(s, "main", 5);
    // At the largest bound id 6 is within the numeric range, so it is the thread and not the id
    // that protects it.
    append_n(s, "other", 1); // its leaf, id 6, is beyond every prune and stays
    ASSERT_TRUE(store::prune_old_messages(db, c.before));
    EXPECT_EQ(sql_text(db, "SELECT quote(current_leaf_id) FROM threads WHERE id = 'main'"), c.leaf);
    EXPECT_EQ(sql_text(db, "SELECT quote(current_leaf_id) FROM threads WHERE id = 'other'"), "6");
    ASSERT_TRUE(s.append_message("main", "user", "next"));
    // The new message takes the leaf as its parent: 5 where the leaf survived, NULL where it was
    // cleared.
    const std::string parent = c.leaf == "NULL" ? "NULL" : "5";
    EXPECT_EQ(sql_text(db, "SELECT quote(parent_entry_id) FROM messages WHERE content = 'next'"),
              parent);
  }
}

// The full error text names the step that failed. The path is rejected before SQLite sees it, a
// directory fails at the open, and an empty database opens well and fails at the DELETE.
TEST(Prune, FailuresNameTheirStep) {
  auto home = current_home().home();
  fs::create_directories(home);
  // The connection is a temporary and closes at the end of the statement; what stays is the file
  // it created.
  store::Connection::open(home / "bare.db").value(); // an empty database without tables
  struct Case {
    fs::path db;
    std::string full;
  };
  const std::vector<Case> cases = {
      {home / "bad\xff.db", "open state.db: path is not valid UTF-8"},
      {home, "open state.db: unable to open database file"},
      {home / "bare.db", "DELETE messages: no such table: messages"},
  };
  for (const auto& c : cases) {
    auto r = store::prune_old_messages(c.db, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.full);
  }
}

// The command bodies, on a real AppState whose store is the test's state.db.
struct NoEvents : platform::EventSink {
  void emit(std::string_view, const Json&) override {}
};
// The command context needs a window object; the history bodies are tested here without any effect
// on one.
struct NoWindow : app::WindowOps {
  void request_destroy() override {}
};

// Builds a command context around a real state, so the tests see the answers and errors a command
// gives. Members are destroyed in reverse order, so events_ outlives the services in state_ that
// were built with it.
class HistoryCommands : public ::testing::Test {
protected:
  void SetUp() override {
    auto db = app::state_db_path(pebblix::test::current_home().paths());
    ASSERT_TRUE(db) << db.error();
    state_ = std::make_unique<app::AppState>(
        turn::RelayConfig{"relay", "http://127.0.0.1:1/v1/chat/completions", "model", "key"},
        app::system_services(pebblix::test::current_home().paths(),
                             platform::HttpClient::build(std::chrono::seconds(600)).value(),
                             events_),
        open_store(*db), turn::SavedSummary{});
    // Kept so that tests can change or inspect the file behind the store with raw SQL.
    db_ = *db;
  }
  app::bodies::Result page(uint64_t offset, uint64_t limit) {
    app::CommandContext c{*state_, events_, window_, "load_history_page", payload_};
    return as_json(app::bodies::load_history_page(c, offset, limit));
  }
  app::bodies::Result prune(int64_t before) {
    app::CommandContext c{*state_, events_, window_, "prune_old_messages", payload_};
    return as_json(app::bodies::prune_old_messages(c, before));
  }
  // Brings the different result types of the bodies to one JSON result: an error passes through
  // unchanged, and a value is moved into to_answer.
  template <class T> static app::bodies::Result as_json(AppResult<T> r) {
    if (!r)
      return std::unexpected(r.error());
    return app::to_answer(std::move(*r));
  }
  NoEvents events_;
  NoWindow window_;
  Json payload_ = Json::object();
  std::unique_ptr<app::AppState> state_;
  fs::path db_;
};

TEST_F(HistoryCommands, APageIsAJsonArrayOfEntries) {
  state_->store.with([](store::StateStore& s) {
    add_thread(s, "main");
    append_n(s, "main", 3);
  });
  // Skips the newest message, m3, and takes one, which is m2 with id 2.
  auto r = page(1, 1);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->is_array());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["content"], "m2");
  EXPECT_EQ((*r)[0]["id"], 2);
  EXPECT_EQ(page(5, 5).value(), Json::array());
}

TEST_F(HistoryCommands, PageFailuresAreDbOpWithTheOutermostText) {
  state_->store.with([](store::StateStore& s) {
    add_thread(s, "main");
    append_n(s, "main", 2);
  });
  // Damages the older of the two rows; a page of 20 reads back far enough to reach it.
  sql_exec(db_, "UPDATE messages SET item_json = '' WHERE id = 1");
  auto r = page(0, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::db_op("failed to parse message item json in thread main"));

  // A holder that failed inside poisons the lock for good.
  EXPECT_ANY_THROW(state_->store.with([](store::StateStore&) -> int { throw 1; }));
  // The same call as before now fails at the lock, before it gets to the damaged row, which is why
  // the text differs.
  r = page(0, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::db_op("poisoned lock: another task failed inside"));
}

TEST_F(HistoryCommands, PruneAnswersTheCountAndNothingForIdsBelowOne) {
  state_->store.with([](store::StateStore& s) {
    add_thread(s, "main");
    append_n(s, "main", 4);
  });
  // The file is compared byte for byte, so an id below 1 must not even cause a write that leaves
  // the rows equal.
  auto bytes = platform::read_file(db_).value();
  for (int64_t id : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    auto r = prune(id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0);
  }
  EXPECT_EQ(platform::read_file(db_).value(), bytes);
  // The two prunes share one database: the first removes ids 1 and 2, so the second, at the
  // largest bound, finds just 3 and 4.
  EXPECT_EQ(prune(2).value(), 2);
  EXPECT_EQ(prune(std::numeric_limits<int64_t>::max()).value(), 2);
}

// The prune body takes its database path from the services and not from the open store: the store
// here works, yet the call fails.
TEST_F(HistoryCommands, PruneWithoutADataFolderFailsWithTheDbPathText) {
  // The data folder the services name lies below a plain file: it cannot be made.
  auto file = current_home().root() / "home-is-a-file";
  write_text(file, "x");
  app::Services services =
      app::system_services(pebblix::test::current_home().paths(),
                           platform::HttpClient::build(std::chrono::seconds(600)).value(), events_);
  // Must be set before the services are moved into the state below. A directory cannot be created
  // beneath a plain file.
  services.paths.data_dir = file / ".pebblix";
  app::AppState away(state_->relay, std::move(services), open_store(db_), turn::SavedSummary{});
  app::CommandContext c{away, events_, window_, "prune_old_messages", payload_};
  EXPECT_EQ(app::bodies::prune_old_messages(c, 0).value(), 0); // answered before any path
  auto r = app::bodies::prune_old_messages(c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::DbOp);
  // Just the start is compared, because the text after it carries the cause of the failure.
  EXPECT_TRUE(r.error().text().starts_with("DB path: 创建 ~/.pebblix/ 失败: ")) << r.error().text();
}

} // namespace
} // namespace pebblix::test
