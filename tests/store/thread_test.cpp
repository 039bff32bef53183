// Thread rows and the session index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "store/state_store.hpp"
#include "store_fixture.hpp"

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;

// The texts and times all differ from one another, so two swapped columns would fail the
// comparison. current_leaf_id stays unset because it follows the thread's messages, not the
// caller's row.
store::ThreadMetadata full_row() {
  store::ThreadMetadata t;
  t.id = "t1";
  t.rollout_path = "/r/roll.jsonl";
  t.preview = "预览";
  t.ephemeral = true;
  t.model_provider = "prov";
  t.created_at = 1700000000;
  t.updated_at = 1700000050;
  t.status = store::ThreadStatus::Paused;
  t.path = "/p";
  t.cwd = "/home/kid/作品";
  t.cli_version = "cli-1";
  t.source = store::ThreadSource::Fork;
  t.title = "标题";
  t.sandbox_policy = "sp";
  t.approval_mode = "am";
  t.archived = true;
  t.archived_at = 1700000099;
  t.git_sha = "abc";
  t.git_branch = "br";
  t.git_origin_url = "https://example.invalid/r.git";
  t.memory_mode = "local";
  return t;
}

std::vector<std::string> index_lines(const store::StateStore& s) {
  std::vector<std::string> out;
  // No index file counts as no lines, which lets tests treat "never written" and "empty" alike.
  if (!fs::exists(s.session_index_path()))
    return out;
  std::string text = read_text(s.session_index_path());
  size_t start = 0;
  // Only text closed by a line feed becomes a line. For "a\nb\n", start goes 0, 2, 4 and ends at
  // the size; a cut-off last line would leave it short and fail the check below.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the file ends with a line feed";
  return out;
}

TEST(Threads, UpsertWritesEveryFieldAndOneIndexLinePerCall) {
  auto s = open_store();
  // An unknown id is a successful read with no row, not an error.
  EXPECT_EQ(s.get_thread("t1").value(), std::nullopt);

  auto row = full_row();
  ASSERT_TRUE(s.upsert_thread(row));
  auto got = s.get_thread("t1");
  ASSERT_TRUE(got) << got.error().full();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, row); // current_leaf_id starts absent

  // The same row again, then a bare one: a full update each time, still one line per call.
  ASSERT_TRUE(s.upsert_thread(row));
  store::ThreadMetadata bare;
  bare.id = "t1";
  bare.preview = "";
  bare.model_provider = "m";
  // Earlier than the stored time, yet kept as given: an upsert does not hold on to the larger
  // value.
  bare.updated_at = 5;
  bare.cwd = "/";
  bare.cli_version = "v";
  ASSERT_TRUE(s.upsert_thread(bare));
  // Optional fields the bare row lacks are cleared, not left over from the full row.
  EXPECT_EQ(s.get_thread("t1").value(), bare);

  // The index is a log: lines are added and old ones stay, so the last line for a thread is its
  // current state. Absent values are written as null.
  EXPECT_EQ(
      index_lines(s),
      (std::vector<std::string>{
          R"({"thread_id":"t1","thread_name":"标题","updated_at":1700000050,"rollout_path":"/r/roll.jsonl"})",
          R"({"thread_id":"t1","thread_name":"标题","updated_at":1700000050,"rollout_path":"/r/roll.jsonl"})",
          R"({"thread_id":"t1","thread_name":null,"updated_at":5,"rollout_path":null})",
      }));
}

TEST(Threads, AnUpsertKeepsTheLeafOfItsMessages) {
  auto s = open_store();
  add_thread(s, "t1");
  append_n(s, "t1", 2);
  auto leaf = s.get_thread("t1").value()->current_leaf_id;
  ASSERT_TRUE(leaf);
  // full_row() has the same id and carries no leaf. An upsert that replaced the whole row would
  // lose the leaf here, and could take the messages with it.
  ASSERT_TRUE(s.upsert_thread(full_row()));
  EXPECT_EQ(s.get_thread("t1").value()->current_leaf_id, leaf);
  EXPECT_EQ(s.list_messages("t1", std::nullopt).value().size(), 2u);
}

TEST(Threads, StoredTextsAndFlagsAreReadLeniently) {
  auto s = open_store();
  ASSERT_TRUE(s.upsert_thread(full_row()));
  struct Case {
    std::string set;
    store::ThreadStatus status;
    store::ThreadSource source;
    bool ephemeral, archived;
  };
  using St = store::ThreadStatus;
  using So = store::ThreadSource;
  // The cases build on each other, since each update sets just the columns it names. The last two
  // still expect Idle and Unknown from the case before them. Matching is by exact case, unknown
  // words fall back to Idle and Unknown, and any number but 0 is true.
  const std::vector<Case> cases = {
      {"status = 'running', source = 'interactive'", St::Running, So::Interactive, true, true},
      {"status = 'completed', source = 'resume'", St::Completed, So::Resume, true, true},
      {"status = 'failed', source = 'api'", St::Failed, So::Api, true, true},
      {"status = 'archived', source = 'unknown'", St::Archived, So::Unknown, true, true},
      {"status = 'idle', source = 'fork'", St::Idle, So::Fork, true, true},
      {"status = 'Running', source = 'INTERACTIVE'", St::Idle, So::Unknown, true, true},
      {"status = 'weird', source = ''", St::Idle, So::Unknown, true, true},
      {"ephemeral = 2, archived = -1", St::Idle, So::Unknown, true, true},
      {"ephemeral = 0, archived = 0", St::Idle, So::Unknown, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // Written behind the store's back, as the store itself has no way to write such values.
    sql_exec(s.db_path(), "UPDATE threads SET " + c.set);
    auto t = s.get_thread("t1");
    ASSERT_TRUE(t) << t.error().full();
    EXPECT_EQ((*t)->status, c.status);
    EXPECT_EQ((*t)->source, c.source);
    EXPECT_EQ((*t)->ephemeral, c.ephemeral);
    EXPECT_EQ((*t)->archived, c.archived);
  }
}

TEST(Threads, AColumnThatCannotBeReadFailsTheRead) {
  // Text where a time belongs, a byte that is not valid UTF-8, and a blob in a text column. Unlike
  // an unknown status, these have no fallback and fail the whole read.
  for (const char* set : {"created_at = 'soon'", "archived_at = 'never'",
                          "preview = CAST(x'ff' AS TEXT)", "title = x'00'"}) {
    SCOPED_TRACE(set);
    // A store of its own for each value, so one unreadable column cannot hide the next.
    auto s = open_store(case_db_path(set));
    ASSERT_TRUE(s.upsert_thread(full_row()));
    sql_exec(s.db_path(), std::string("UPDATE threads SET ") + set);
    auto t = s.get_thread("t1");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().outermost(), "failed to read thread");
  }
}

TEST(Threads, ARefusedRowWriteAppendsNoIndexLine) {
  auto s = open_store();
  // The trigger makes SQLite refuse the insert with the message 'no', which has to come through in
  // the full error.
  sql_exec(s.db_path(),
           "CREATE TRIGGER refuse BEFORE INSERT ON threads BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto r = s.upsert_thread(full_row());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "failed to upsert thread metadata: no");
  // The row is written before the index, so a refused row does not even create the index file.
  EXPECT_FALSE(fs::exists(s.session_index_path()));
}

TEST(Threads, TheIndexIsASideIndexWhoseFailuresNeverFailTheRow) {
  auto s = open_store();
  auto row = full_row();
  // The byte 0xff occurs in no UTF-8 text, so the row can be stored but its index entry cannot be
  // built.
  row.rollout_path = fs::path("/r/bad\xff"); // no JSON text can hold it
  ASSERT_TRUE(s.upsert_thread(row));
  EXPECT_TRUE(s.get_thread("t1").value());
  // The same append called directly, to show the error that upsert_thread passes over.
  auto direct = s.append_session_index("t1", std::nullopt, 1, row.rollout_path);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().outermost(), "failed to serialize session index entry");
  EXPECT_EQ(index_lines(s).size(), 0u);

  // At the bound: refused, and the file stays as it was.
  const std::string near(store::kSessionIndexBound - 20, '\n');
  write_text(s.session_index_path(), near);
  // The row still succeeds although its index line is refused for want of room.
  ASSERT_TRUE(s.upsert_thread(full_row()));
  direct = s.append_session_index("t1", "标题", 1, std::nullopt);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().full(), "failed to append session index entry: the index is at its "
                                   "bound of 1048576 bytes");
  EXPECT_EQ(read_text(s.session_index_path()), near);
}

// What no index can live in, set aside without blocking, and the index starts anew; a link is
// moved, never its target.
TEST(Threads, WhatIsNoRegularFileAtTheIndexIsSetAsideAndTheIndexStartsAnew) {
  const fs::path dir = current_home().root() / "index-target";
  fs::create_directories(dir);
  struct Form {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // Set by the one form that opens a reader; -1 means there is none to check or close.
  int reader = -1;
  const std::vector<Form> forms = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"a FIFO no one reads", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a FIFO with a reader",
       [&reader](const fs::path& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         // With O_NONBLOCK, opening a FIFO for reading returns at once without waiting for a
         // writer. With this reader in place a writer's open would succeed too, so a failed open
         // alone could not reveal the FIFO.
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       }},
      {"a link to /dev/full", [](const fs::path& p) { fs::create_symlink("/dev/full", p); }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    auto s = open_store(case_db_path(f.name));
    f.plant(s.session_index_path());
    // symlink_status() looks at the link itself, so the type is "link" here and must still be so
    // under the new name.
    const auto type = fs::symlink_status(s.session_index_path()).type();
    // On the FIFO without a reader, a plain blocking open for writing would hang the test at this
    // call.
    ASSERT_TRUE(s.upsert_thread(full_row()));
    EXPECT_EQ(index_lines(s).size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.session_index_path())));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(s.session_index_path().parent_path()))
      if (e.path().filename().native().starts_with("session_index.jsonl.broken-"))
        kept.push_back(e.path());
    // Exactly one entry was set aside, so the index was moved once and not again while the new one
    // was written.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), type) << "kept as it was";
    if (reader >= 0) {
      char c;
      // A read of 0 means the FIFO is empty and no writer has it open. Bytes written into it would
      // be returned here, and a writer still attached would give -1.
      EXPECT_EQ(::read(reader, &c, 1), 0) << "nothing was written into the FIFO";
      ::close(std::exchange(reader, -1));
    }
  }
  // The device is still in place, so the link was moved without touching what it points to.
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

} // namespace
} // namespace pebblix::test
