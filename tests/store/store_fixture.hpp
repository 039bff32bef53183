#pragma once
// Raw SQL on a real state.db in the test's home, to build fixtures and to look behind the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "store/state_store.hpp"
#include "support/temp_home.hpp"

namespace pebblix::test {

inline std::filesystem::path test_db_path() {
  return current_home().data_dir() / "state.db";
}

// A state.db of its own for each case of a table.
inline std::filesystem::path case_db_path(const std::string& name) {
  auto dir = current_home().root() / "cases" / name;
  std::filesystem::create_directories(dir);
  return dir / "state.db";
}

inline void sql_exec(const std::filesystem::path& db, const std::string& sql) {
  auto c = store::Connection::open(db);
  ASSERT_TRUE(c) << c.error().full();
  auto r = c->exec(sql);
  ASSERT_TRUE(r) << r.error().full() << "\n" << sql;
}

// Column 0 of every row, which the query must yield as text (use quote() or group_concat()).
inline std::vector<std::string> sql_texts(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> out;
  auto c = store::Connection::open(db);
  EXPECT_TRUE(c) << c.error().full();
  if (!c)
    return out;
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << st.error().full() << "\n" << sql;
  if (!st)
    return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row) << row.error().full();
    if (!row || !*row)
      break;
    auto v = st->column_opt_text(0);
    EXPECT_TRUE(v) << v.error().full();
    out.push_back(v && *v ? **v : "<null>");
  }
  return out;
}

inline std::string sql_text(const std::filesystem::path& db, const std::string& sql) {
  auto v = sql_texts(db, sql);
  return v.empty() ? "<no row>" : v.front();
}

inline store::StateStore open_store(const std::filesystem::path& db = test_db_path()) {
  auto s = store::StateStore::open(db);
  EXPECT_TRUE(s) << s.error().full();
  return std::move(s.value());
}

// A minimal thread row, enough for messages to hang below it.
inline store::ThreadMetadata thread_row(const std::string& id) {
  store::ThreadMetadata t;
  t.id = id;
  t.preview = "p";
  t.model_provider = "m";
  t.cwd = "/";
  t.cli_version = "v";
  return t;
}

inline void add_thread(store::StateStore& s, const std::string& id) {
  auto r = s.upsert_thread(thread_row(id));
  ASSERT_TRUE(r) << r.error().full();
}

// Appends `count` messages "m1".."mN" (user and assistant in turn).
inline void append_n(store::StateStore& s, const std::string& thread, int count) {
  for (int i = 1; i <= count; ++i) {
    auto r = s.append_message(thread, i % 2 ? "user" : "assistant", "m" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().full();
  }
}

// Raw SQL: a chain of `count` messages "m1".."mN" with ids 1..N below the (existing) thread, whose
// leaf becomes N. Far faster than appending one by one.
inline void bulk_chain(const std::filesystem::path& db, const std::string& thread, int count) {
  sql_exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(count) +
                   ") INSERT INTO messages (id, thread_id, role, content, created_at, "
                   "parent_entry_id) SELECT i, '" +
                   thread +
                   "', CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END, 'm' || i, 1000 + i, "
                   "NULLIF(i - 1, 0) FROM n; UPDATE threads SET current_leaf_id = " +
                   std::to_string(count) + " WHERE id = '" + thread + "';");
}

inline std::vector<std::string> contents(const std::vector<store::MessageRecord>& v) {
  std::vector<std::string> out;
  for (const auto& m : v)
    out.push_back(m.content);
  return out;
}

// "m<from>".."m<to>".
inline std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i)
    out.push_back("m" + std::to_string(i));
  return out;
}

// Overwrites the `nth_leaf` leaf page of `table` (found through dbstat) with bytes no b-tree page
// holds, as a disk fault does; the header and every other page stay as they were.
inline void damage_page(const std::filesystem::path& db, const std::string& table, int nth_leaf) {
  const int page_size =
      std::stoi(sql_text(db, "SELECT CAST(page_size AS TEXT) FROM pragma_page_size"));
  const std::string page = sql_text(
      db, "SELECT CAST(pageno AS TEXT) FROM dbstat WHERE name = '" + table +
              "' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET " + std::to_string(nth_leaf));
  ASSERT_NE(page, "<no row>") << table;
  std::string bytes = read_text(db);
  const size_t at = (std::stoul(page) - 1) * static_cast<size_t>(page_size);
  ASSERT_LE(at + page_size, bytes.size());
  for (size_t i = 0; i < static_cast<size_t>(page_size); ++i)
    bytes[at + i] = static_cast<char>((i * 131 + 7) & 0xff);
  write_text(db, bytes);
}

} // namespace pebblix::test
