// Opening state.db: the schema versions, the migrations between them and their rollback.
#include <gtest/gtest.h>

#include "store/state_store.hpp"
#include "store_fixture.hpp"

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;

// Leaves out sqlite_sequence, which SQLite makes for AUTOINCREMENT by itself, and sorts by name so
// that the result can be compared with a fixed list.
const char* kTables =
    "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
    "AND name != 'sqlite_sequence' ORDER BY name)";
// Must stay in alphabetical order without spaces, because it is compared as one string with the
// result of kTables.
const char* kAllTables =
    "branch_runs,chain_counts,chain_generation,checkpoints,control_node_runs,jobs,leaf_runs,"
    "messages,teacher_candidates,thread_dynamic_tools,threads,workflow_runs";
// Joins the SQL of the schema objects in a fixed order, giving a snapshot that changes when a
// table, index or trigger is added, dropped or altered. Automatic indexes have NULL there and are
// skipped by group_concat.
const char* kSchemaSql = "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master "
                         "ORDER BY type, name)";

// The flat tables of a file from before the message tree (version 0).
const char* kLegacyTables = R"sql(
CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, preview TEXT NOT NULL,
  ephemeral INTEGER NOT NULL, model_provider TEXT NOT NULL, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, status TEXT NOT NULL, path TEXT, cwd TEXT NOT NULL,
  cli_version TEXT NOT NULL, source TEXT NOT NULL, title TEXT, sandbox_policy TEXT,
  approval_mode TEXT, archived INTEGER NOT NULL DEFAULT 0, archived_at INTEGER, git_sha TEXT,
  git_branch TEXT, git_origin_url TEXT, memory_mode TEXT);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, thread_id TEXT NOT NULL,
  role TEXT NOT NULL, content TEXT NOT NULL, item_json TEXT, created_at INTEGER NOT NULL);
)sql";

// Fills the columns that are NOT NULL and have no default, so the row fits the legacy table. The
// leaf column is left out, as it does not exist there yet.
std::string thread_insert(const std::string& id) {
  return "INSERT INTO threads (id, preview, ephemeral, model_provider, created_at, updated_at, "
         "status, cwd, cli_version, source) VALUES ('" +
         id + "', 'p', 0, 'm', 1, 1, 'idle', '/', 'v', 'api');";
}

// A missing file counts as version 0 and runs through each migration step in one open.
TEST(Schema, ANewFileGetsVersionThreeWithEveryTableEmpty) {
  auto db = test_db_path();
  // Makes sure the folder is absent, so that the open has to create it.
  ASSERT_FALSE(fs::exists(db.parent_path()));
  auto s = store::StateStore::open(db);
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->session_index_path(), db.parent_path() / "session_index.jsonl");
  EXPECT_EQ(sql_text(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), "3");
  EXPECT_EQ(sql_text(db, kTables), kAllTables);
  for (auto t : {"threads", "messages", "workflow_runs", "teacher_candidates", "chain_counts"})
    EXPECT_EQ(sql_text(db, std::string("SELECT CAST(count(*) AS TEXT) FROM ") + t), "0") << t;
  // The name pattern picks out the indexes the schema names itself; those SQLite makes for primary
  // keys have other names.
  EXPECT_EQ(sql_text(db, "SELECT CAST(count(*) AS TEXT) FROM sqlite_master WHERE type = 'index' "
                         "AND name LIKE 'idx_%'"),
            "17");
  // The column must be present in a new file too, not just in one that was migrated. A missing
  // column would leave no row to join.
  EXPECT_EQ(sql_text(db, "SELECT group_concat(name) FROM pragma_table_info('threads') "
                         "WHERE name = 'current_leaf_id'"),
            "current_leaf_id");
  EXPECT_EQ(sql_text(db, "SELECT group_concat(name) FROM pragma_table_info('messages') "
                         "WHERE name = 'parent_entry_id'"),
            "parent_entry_id");
  // A second open runs nothing.
  auto before = sql_text(db, kSchemaSql);
  // The result is a temporary, so this store is closed again before the schema is compared.
  ASSERT_TRUE(store::StateStore::open(db));
  EXPECT_EQ(sql_text(db, kSchemaSql), before);
}

// An old file is made by building a current one and taking it back. The kept-count tables stay in
// place, so the last migration step also has to cope with finding them there.
TEST(Schema, AVersionOneFileOnlyGainsTheLaterTables) {
  auto db = test_db_path();
  {
    // The inner block closes the store before its tables are dropped through another connection.
    auto s = open_store(db);
    add_thread(s, "main");
    append_n(s, "main", 3);
  }
  // Removes the five workflow trace tables and sets the version back, so the next open starts at
  // the step that creates them.
  sql_exec(db, "DROP TABLE teacher_candidates; DROP TABLE control_node_runs; DROP TABLE leaf_runs; "
               "DROP TABLE branch_runs; DROP TABLE workflow_runs; PRAGMA user_version = 1;");
  const char* kRows = "SELECT group_concat(r, '|') FROM (SELECT quote(id) || quote(thread_id) || "
                      "quote(content) || quote(parent_entry_id) AS r FROM messages ORDER BY id)";
  const char* kThreadRows = "SELECT group_concat(quote(id) || quote(current_leaf_id)) FROM threads";
  // Links and leaves are recorded as well as contents, because running the message tree migration
  // again could change them without touching the text.
  auto rows = sql_text(db, kRows);
  auto threads = sql_text(db, kThreadRows);
  ASSERT_TRUE(store::StateStore::open(db));
  EXPECT_EQ(sql_text(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), "3");
  EXPECT_EQ(sql_text(db, kRows), rows);
  EXPECT_EQ(sql_text(db, kThreadRows), threads);
  EXPECT_EQ(sql_text(db, "SELECT CAST(count(*) AS TEXT) FROM sqlite_master WHERE type = 'table' "
                         "AND name IN ('workflow_runs', 'branch_runs', 'leaf_runs', "
                         "'control_node_runs', 'teacher_candidates')"),
            "5");
}

// The version number alone decides what is run. Version 3 is opened even though the file has none
// of the store's tables, and a higher or negative number is neither upgraded nor reset.
TEST(Schema, OtherVersionsAreOpenedWithoutAnySchemaStatement) {
  for (int version : {3, 7, -3}) {
    SCOPED_TRACE(version);
    auto db = case_db_path(std::to_string(version));
    // The unrelated table gives the file a schema to compare, so an added or dropped object would
    // be noticed.
    sql_exec(db, "CREATE TABLE other (x); PRAGMA user_version = " + std::to_string(version) + ";");
    auto before = sql_text(db, kSchemaSql);
    auto s = store::StateStore::open(db);
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(sql_text(db, kSchemaSql), before);
    EXPECT_EQ(sql_text(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"),
              std::to_string(version));
  }
}

// No version is set in the fixtures, so they start at SQLite's default of 0 and the first script
// runs on them.
TEST(Schema, AFailingScriptIsRolledBackAndTheFileKeepsVersionZero) {
  // Each fixture already has a column that the script adds, so the script fails half-way.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"messages with parent_entry_id",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, thread_id TEXT, created_at INTEGER, "
       "content TEXT, parent_entry_id INTEGER); INSERT INTO messages VALUES (1, 'main', 5, 'x', "
       "NULL);"},
      {"threads with current_leaf_id",
       std::string(kLegacyTables) + "ALTER TABLE threads ADD COLUMN current_leaf_id INTEGER;" +
           thread_insert("main") +
           "INSERT INTO messages (thread_id, role, content, created_at) "
           "VALUES ('main', 'user', 'x', 5);"},
  };
  for (const auto& [name, fixture] : cases) {
    SCOPED_TRACE(name);
    auto db = case_db_path(name);
    sql_exec(db, fixture);
    // Taken before the open, so that it shows whether anything the script managed to do before its
    // failure was undone: new tables, new columns and links alike.
    auto schema = sql_text(db, kSchemaSql);
    auto rows = sql_text(db, "SELECT group_concat(quote(id) || quote(content)) FROM messages");
    auto s = store::StateStore::open(db);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().outermost(), "failed to initialize thread schema");
    EXPECT_EQ(sql_text(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), "0");
    EXPECT_EQ(sql_text(db, kSchemaSql), schema);
    // The rollback has to keep the data too, not just the schema.
    EXPECT_EQ(sql_text(db, "SELECT group_concat(quote(id) || quote(content)) FROM messages"), rows);
  }
}

// The steps are committed one by one. The thread schema succeeds and raises the version to 1; the
// trace step then fails and is undone by itself, so the file stays at 1 and not at 0.
TEST(Schema, AFailingTraceScriptKeepsVersionOneAndRunsAgainOnTheNextOpen) {
  auto db = test_db_path();
  fs::create_directories(db.parent_path());
  sql_exec(db, "CREATE TABLE workflow_runs (id TEXT)"); // lacks the columns the indexes name
  auto s = store::StateStore::open(db);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outermost(), "failed to initialize workflow trace schema");
  EXPECT_EQ(sql_text(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), "1");
  // The table named here belongs to the failed step, and its absence shows that the step left no
  // part behind.
  EXPECT_EQ(sql_text(db, "SELECT name FROM sqlite_master WHERE name = 'branch_runs'"), "<no row>");

  // With the obstacle gone, the next open carries on from version 1 and reaches the same tables as
  // a new file.
  sql_exec(db, "DROP TABLE workflow_runs");
  ASSERT_TRUE(store::StateStore::open(db));
  EXPECT_EQ(sql_text(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), "3");
  EXPECT_EQ(sql_text(db, kTables), kAllTables);
}

// A file of the version before the kept counts: its rows stay as they were, the first count walks
// and keeps its result, and any writer after the upgrade dates it, whoever writes.
TEST(Schema, AVersionTwoFileGainsTheKeptChainCounts) {
  auto db = test_db_path();
  {
    // Builds the rows with the current store, which gives real links and a real leaf, and closes
    // it before the file is taken back to version 2.
    auto s = open_store(db);
    add_thread(s, "main");
    append_n(s, "main", 10);
  }
  sql_exec(db, "DROP TABLE chain_counts; DROP TABLE chain_generation; PRAGMA user_version = 2;");
  // Dropping a table removes just the triggers attached to it. Those on other tables that refer to
  // it would remain and could make later writes fail, so they are dropped by name. The names are
  // collected before the first drop.
  for (auto trigger : sql_texts(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'"))
    sql_exec(db, "DROP TRIGGER " + trigger);
  // Confirms the starting point; otherwise the upgrade could pass because the tables had been
  // there from the start.
  ASSERT_EQ(sql_text(db, kTables),
            "branch_runs,checkpoints,control_node_runs,jobs,leaf_runs,messages,"
            "teacher_candidates,thread_dynamic_tools,threads,workflow_runs");
  const char* kRows = "SELECT group_concat(quote(id) || quote(parent_entry_id), '|') FROM messages";
  auto rows = sql_text(db, kRows);

  auto s = open_store(db);
  EXPECT_EQ(sql_text(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"), "3");
  EXPECT_EQ(sql_text(db, kTables), kAllTables);
  EXPECT_EQ(sql_text(db, kRows), rows);
  // The upgrade creates the table but counts nothing; a row appears with the first count of a
  // thread.
  EXPECT_EQ(sql_text(db, "SELECT CAST(count(*) AS TEXT) FROM chain_counts"), "0");
  ASSERT_EQ(s.count_chain_messages("main").value_or(0), 10u);
  EXPECT_EQ(sql_text(db, "SELECT thread_id || ':' || count FROM chain_counts"), "main:10");
  // The append moves the kept count from 10 to 11 itself, with no count call in between.
  ASSERT_TRUE(s.append_message("main", "user", "x"));
  EXPECT_EQ(sql_text(db, "SELECT thread_id || ':' || count FROM chain_counts"), "main:11");
  // Raw SQL knows nothing of the kept count; the triggers date it all the same.
  sql_exec(db, "DELETE FROM messages WHERE id <= 3");
  // After the delete the kept row still says 11 while the chain from the leaf ends at message 4.
  // The answer of 8 shows that a dated count is not used and the chain is walked again.
  auto fresh = open_store(db);
  EXPECT_EQ(fresh.count_chain_messages("main").value_or(0), 8u);
}

// A flat file has no links, so the migration must derive them from time and id. For main the order
// is 3 (time 90), 1 and 2 (both 100, lower id first), which gives the links 1:3 and 2:1.
TEST(Schema, TheBackFillOfAnOldFileKeepsTheWholeHistoryOnTheChain) {
  auto db = test_db_path();
  // The raw SQL writes the file before any store is opened, so the folder has to be made here.
  fs::create_directories(db.parent_path());
  // Message 3 is the oldest by time; 1 and 2 share a second. A second thread, and one without
  // messages, must not mix in.
  sql_exec(db, std::string(kLegacyTables) + thread_insert("main") + thread_insert("other") +
                   thread_insert("empty") +
                   "INSERT INTO messages (id, thread_id, role, content, created_at) VALUES "
                   "(1, 'main', 'user', 'a', 100), (2, 'main', 'assistant', 'b', 100), "
                   "(3, 'main', 'user', 'c', 90), (4, 'other', 'user', 'd', 95);");
  auto s = store::StateStore::open(db);
  ASSERT_TRUE(s) << s.error().full();
  // Message 4 has no parent although its time, 95, lies between those of main's messages: each
  // thread is linked by itself.
  EXPECT_EQ(sql_text(db, "SELECT group_concat(id || ':' || quote(parent_entry_id)) FROM "
                         "(SELECT * FROM messages ORDER BY id)"),
            "1:3,2:1,3:NULL,4:NULL");
  // The leaf is the last message in chain order (time, then id), not the highest id: with 3 as
  // the leaf the history would shrink to that one message.
  EXPECT_EQ(sql_text(db, "SELECT group_concat(id || ':' || quote(current_leaf_id)) FROM "
                         "(SELECT * FROM threads ORDER BY id)"),
            "empty:NULL,main:2,other:4");
  // Listing through the store shows that links and leaf fit together, with c first because it is
  // the oldest.
  auto listed = s->list_messages("main", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_EQ(contents(*listed), (std::vector<std::string>{"c", "a", "b"}));
}

// The cases fail at different points: a plain file where a folder is needed fails while creating
// the directory, and the other two fail when the database is opened.
TEST(Schema, OpenFailuresCarryTheirContext) {
  auto home = current_home().home();
  fs::create_directories(home);
  write_text(home / "blocker", "x");
  struct Case {
    fs::path db;
    std::string outermost;
  };
  // In the second case the byte that is not UTF-8 shows up in the message as U+FFFD, so the error
  // text itself stays valid.
  const std::vector<Case> cases = {
      {home / "blocker" / "state.db",
       "failed to create state directory " + (home / "blocker").string()},
      {home / "bad\xff" / "state.db",
       "failed to open state db " + home.string() + "/bad\xEF\xBF\xBD/state.db"},
      {home / "dir-as-db", "failed to open state db " + (home / "dir-as-db").string()},
  };
  // A directory at the database path lets the parent folder check pass and leaves the failure to
  // the open.
  fs::create_directories(home / "dir-as-db");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db.string());
    auto s = store::StateStore::open(c.db);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().outermost(), c.outermost);
    // The outermost text is context; at least one more entry must follow so that the cause
    // underneath is not lost.
    EXPECT_GE(s.error().chain.size(), 2u);
  }
}

} // namespace
} // namespace pebblix::test
