// Opening state.db at start-up on real files: what is set aside (with its journal files, under a
// name that never replaces an earlier one) and what is left where it is.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "store/state_file.hpp"
#include "store_fixture.hpp"

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;
using Kind = store::StateFileCheck::Kind;

// 2026-12-17 01:32:43 UTC.
const platform::FixedClock kClock(platform::from_unix_seconds(1'797'471'163));
// The time of kClock in compact UTC form, as it appears in set-aside names. The two must change
// together, or the expected paths no longer match.
const std::string kStamp = "20261217T013243Z";

std::string random_bytes(size_t n) {
  // The fixed seed gives the same bytes on every run, so the reason SQLite reports for them stays
  // the same too.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(gen());
  return s;
}

// A real database with one row, as bytes.
std::string database_bytes() {
  // Call this once per test home: a second call would find table t already there and fail. The
  // connection is local to sql_exec, so the bytes are read after it is gone.
  auto db = case_db_path("source");
  sql_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES ('kept');");
  return read_text(db);
}

// One thing that may lie at the path of state.db. `plant` puts it there, and `kind` and `reason`
// are exactly what the check must answer; a usable form has an empty reason.
struct Form {
  const char* name;
  std::function<void(const fs::path&)> plant;
  Kind kind;
  std::string reason;
};

std::vector<Form> forms() {
  // The lambdas capture these bytes by value because they run after this function has returned.
  // The cuts at 16, 100 and 4096 bytes keep ever more of the same valid start, which moves the
  // expected reason from "not a database" to "malformed".
  const std::string db = database_bytes();
  return {
      {"random bytes", [](const fs::path& p) { write_text(p, random_bytes(8192)); }, Kind::Broken,
       "file is not a database"},
      {"the 16-byte magic only",
       [](const fs::path& p) { write_text(p, std::string("SQLite format 3\0", 16)); }, Kind::Broken,
       "file is not a database"},
      {"a whole 100-byte header only",
       [db](const fs::path& p) { write_text(p, db.substr(0, 100)); }, Kind::Broken,
       "database disk image is malformed"},
      {"the first page only", [db](const fs::path& p) { write_text(p, db.substr(0, 4096)); },
       Kind::Broken, "database disk image is malformed"},
      {"a directory",
       [](const fs::path& p) {
         fs::create_directories(p);
         // A file inside lets the test see later that the folder was moved with its content, not
         // emptied or made anew.
         write_text(p / "inside", "x");
       },
       Kind::Broken, "not a regular file"},
      {"a link to a database",
       [db](const fs::path& p) {
         // The target is a good database, so only the link itself can be the ground for refusal.
         // It lies in the same folder, where the before and after listings cover it as well.
         write_text(p.parent_path() / "elsewhere.db", db);
         fs::create_symlink(p.parent_path() / "elsewhere.db", p);
       },
       Kind::Broken, "not a regular file"},
      {"a database", [db](const fs::path& p) { write_text(p, db); }, Kind::Usable, ""},
      {"an empty file", [](const fs::path& p) { write_text(p, ""); }, Kind::Usable, ""},
      {"a schema newer than this program",
       [](const fs::path& p) { sql_exec(p, "CREATE TABLE later (x); PRAGMA user_version = 9;"); },
       Kind::Usable, ""},
      {"nothing", [](const fs::path&) {}, Kind::Usable, ""},
  };
}

// What lies in the folder: names and, for files, their size and a hash of their bytes.
std::map<std::string, std::string> folder(const fs::path& dir) {
  // A sorted map, so two listings compare equal whatever order the directory iterator yields.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // is_directory() follows links, so the link is asked about first when naming the entry; a link
    // to a folder is still listed as "link".
    if (e.is_symlink() || e.is_directory()) {
      out[e.path().filename()] = e.is_symlink() ? "link" : "dir";
      continue;
    }
    const std::string bytes = read_text(e.path());
    out[e.path().filename()] =
        fmt::format("{} bytes, {:x}", bytes.size(), std::hash<std::string>{}(bytes));
  }
  return out;
}

TEST(StateFile, OnlyAFileThatIsNoDatabaseIsSetAsideWithItsJournalsAndANewStoreStarts) {
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.name);
    const fs::path db = case_db_path(f.name);
    // Each form has a folder of its own, so the listings below hold nothing from other cases.
    f.plant(db);
    // What SQLite would pair with a file it cannot read.
    if (f.kind == Kind::Broken) {
      // Known texts, to be recognised again under the set-aside name.
      write_text(fs::path(db.native() + "-wal"), "old wal");
      write_text(fs::path(db.native() + "-shm"), "old shm");
    }
    // The -shm is SQLite's scratch index of the WAL, rebuilt whenever the file is opened.
    auto lasting = [&] {
      auto names = folder(db.parent_path());
      names.erase("state.db-shm");
      return names;
    };
    // Taken after the journals are planted, so the check may not touch the -wal either.
    const auto before = lasting();

    const auto check = store::check_state_file(db);
    EXPECT_EQ(check.kind, f.kind);
    EXPECT_EQ(check.reason, f.reason);
    EXPECT_EQ(lasting(), before) << "the check changes nothing";

    auto opened = store::open_state_store(db, kClock);
    ASSERT_TRUE(opened) << opened.error().full();
    // A new store and an older database both end at schema version 3. The newer one keeps its 9:
    // it is opened without being migrated down or set aside.
    EXPECT_EQ(sql_text(db, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"),
              f.name == std::string("a schema newer than this program") ? "9" : "3");
    // Usable forms stop here, since what follows is about the moved file.
    if (f.kind == Kind::Usable) {
      EXPECT_FALSE(opened->set_aside);
      continue;
    }
    const fs::path kept = db.native() + ".broken-" + kStamp;
    ASSERT_EQ(opened->set_aside, kept);
    EXPECT_EQ(opened->reason, f.reason);
    auto after = folder(db.parent_path());
    // For a file this compares size and hash; for the link and the folder it compares the words
    // "link" and "dir", which shows that the link itself was renamed and not its target.
    EXPECT_EQ(after.at(kept.filename()), before.at("state.db")) << "the file is kept whole";
    EXPECT_EQ(read_text(kept.native() + "-wal"), "old wal");
    // Only its presence is checked, as SQLite may rewrite a -shm file.
    EXPECT_TRUE(fs::exists(kept.native() + "-shm"));
    // Asked separately because is_regular_file() follows links: a new store created through a link
    // left in place would pass the next check.
    EXPECT_FALSE(fs::is_symlink(db));
    EXPECT_TRUE(fs::is_regular_file(db)) << "a new store in its place";
    // The count also proves that the table exists, so the new file has its schema and not just a
    // name.
    EXPECT_EQ(sql_text(db, "SELECT CAST(count(*) AS TEXT) FROM threads"), "0");
    if (fs::is_directory(kept)) {
      EXPECT_EQ(read_text(kept / "inside"), "x");
    }

    // The next start finds the new store and moves nothing.
    auto again = store::open_state_store(db, kClock);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_FALSE(again->set_aside);
    // A second set-aside file would add an entry, so the number of names is enough.
    EXPECT_EQ(folder(db.parent_path()).size(), after.size());
  }
}

// Failed, unlike Broken, says nothing about the content. Were a lock or a missing permission taken
// for damage, a good database would be moved away.
TEST(StateFile, AFailureThatIsNotTheFilesContentMovesNothing) {
  const fs::path db = test_db_path();
  fs::create_directories(db.parent_path());
  sql_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  const auto before = folder(db.parent_path());
  {
    // Another writer holds the file: readers wait out the busy time, then give up.
    auto holder = store::Connection::open(db);
    ASSERT_TRUE(holder) << holder.error().full();
    // The exclusive lock keeps readers out as well as writers. The row is never committed, so it
    // is rolled back when the holder closes, and the file can still be compared with `before`
    // further down.
    ASSERT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                             "INSERT INTO t VALUES (2);"));
    const auto check = store::check_state_file(db);
    EXPECT_EQ(check.kind, Kind::Failed);
    EXPECT_EQ(check.reason, "database is locked");
    auto opened = store::open_state_store(db, kClock);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full(),
              "failed to open state db " + db.string() + ": database is locked");
    // The bytes are compared while the lock is still held: the pending row has not reached the
    // main file, only a journal has appeared beside it.
    auto names = folder(db.parent_path());
    names.erase("state.db-journal"); // the holder's own
    EXPECT_EQ(names, before);
  }

  if (::geteuid() != 0) { // root reads every file
    ::chmod(db.c_str(), 0);
    const auto check = store::check_state_file(db);
    EXPECT_EQ(check.kind, Kind::Failed);
    EXPECT_FALSE(store::open_state_store(db, kClock));
    ::chmod(db.c_str(), 0600);
    // Compared only after the mode is restored, because folder() has to open the file to hash it.
    EXPECT_EQ(folder(db.parent_path()), before);
  }
}

TEST(StateFile, ASetAsideNameIsNeverOneThatIsTaken) {
  const fs::path db = test_db_path();
  fs::create_directories(db.parent_path());
  const std::string base = db.native() + ".broken-" + kStamp;
  // An earlier one of the same second, and a stray journal of the next free name.
  write_text(base, "first");
  // A name is free only if its journal names are free too. The base name is taken by a file and -2
  // by this journal, so the first round gets -3; that takes -3, and the second round gets -4.
  write_text(base + "-2-journal", "stray");
  for (const std::string& expected : {base + "-3", base + "-4"}) {
    write_text(db, random_bytes(4096));
    // The text names its round, so a journal that ended up beside the wrong file would show.
    write_text(db.native() + "-journal", "journal of " + expected);
    // The fixed clock gives the same second in both rounds, which forces the number to do the
    // telling apart.
    auto kept = store::set_aside_state_file(db, kClock.now());
    ASSERT_TRUE(kept) << kept.error().full();
    EXPECT_EQ(kept->native(), expected);
    EXPECT_EQ(read_text(expected + "-journal"), "journal of " + expected);
    EXPECT_FALSE(fs::exists(db));
  }
  EXPECT_EQ(read_text(base), "first");
  EXPECT_EQ(read_text(base + "-2-journal"), "stray");
  EXPECT_FALSE(fs::exists(base + "-2"));
}

} // namespace
} // namespace pebblix::test

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;

// What the start reads before the window: the thread main, written on a first start.
store::StoreResult<void> main_thread(store::StateStore& s) {
  // Reading comes first, so damage in the threads table comes back as this call's error. The row
  // is written only if absent, which lets the same function serve first starts, later starts and a
  // store that replaces a damaged one.
  auto t = s.get_thread("main");
  if (!t)
    return std::unexpected(std::move(t.error()));
  if (*t)
    return {};
  return s.upsert_thread(thread_row("main"));
}

// A store of 80 messages whose texts fill several pages.
void seed_eighty(const fs::path& db) {
  auto s = store::StateStore::open(db, kClock);
  ASSERT_TRUE(s) << s.error().full();
  ASSERT_TRUE(main_thread(*s));
  // About 24,000 bytes of text, more than five pages of 4096 bytes, so the messages table has the
  // third leaf that the tests below damage.
  for (int i = 1; i <= 80; ++i)
    ASSERT_TRUE(s->append_message("main", i % 2 ? "user" : "assistant",
                                  fmt::format("m{} {}", i, std::string(300, 'x'))));
}

fs::path kept_path(const fs::path& db) {
  // The name without a number, which the first file set aside in that second receives.
  return db.native() + ".broken-" + kStamp;
}

TEST(StoreDamage, ADamagedThreadsPageMetAtStartSetsTheFileAsideAndTheNextStartIsNormal) {
  const fs::path db = test_db_path();
  seed_eighty(db);
  damage_page(db, "threads", 0);
  // Taken after the damage and before the store is opened, so any write into the bad file on the
  // way to setting it aside would show.
  const std::string damaged = read_text(db);

  // The damaged leaf holds the main row, so main_thread is sure to run into it when the store is
  // opened.
  auto opened = store::open_state_store(db, kClock, main_thread);
  ASSERT_TRUE(opened) << opened.error().full();
  ASSERT_EQ(opened->set_aside, kept_path(db));
  EXPECT_NE(opened->reason.find("malformed"), std::string::npos) << opened->reason;
  EXPECT_EQ(read_text(kept_path(db)), damaged) << "kept as it was found";
  EXPECT_FALSE(fs::exists(store::damage_marker_path(db)));
  // The row is there because main_thread ran on the new store as well; the 80 messages stay behind
  // in the file that was set aside.
  EXPECT_EQ(sql_text(db, "SELECT group_concat(id) FROM threads"), "main");
  EXPECT_EQ(sql_text(db, "SELECT CAST(count(*) AS TEXT) FROM messages"), "0");

  auto again = store::open_state_store(db, kClock, main_thread);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_FALSE(again->set_aside);
}

TEST(StoreDamage, EveryPageIsReadAndOnlyDamageCountsAsDamage) {
  const fs::path db = test_db_path();
  seed_eighty(db);
  // An empty stop token can never ask for a stop, so the check runs to its end.
  EXPECT_EQ(store::check_every_page(db, {}).kind, store::PageCheck::Kind::Sound);
  // A missing file gives no verdict, and asking about it must not create one, as opening a
  // database easily does.
  EXPECT_EQ(store::check_every_page(db.parent_path() / "absent.db", {}).kind,
            store::PageCheck::Kind::Unchecked);
  EXPECT_FALSE(fs::exists(db.parent_path() / "absent.db"));

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(store::check_every_page(db, stopped.get_token()).kind,
            store::PageCheck::Kind::Unchecked)
      << "a stop is no damage";

  {
    // Another writer holds the file: nothing is known of it, which is no damage.
    auto holder = store::Connection::open(db);
    ASSERT_TRUE(holder);
    // The update is left uncommitted and is rolled back with the holder, so the file is sound
    // again before its page is damaged below.
    ASSERT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                             "UPDATE threads SET preview = 'held';"));
    const auto locked = store::check_every_page(db, {});
    EXPECT_EQ(locked.kind, store::PageCheck::Kind::Unchecked) << locked.detail;
    EXPECT_FALSE(fs::exists(store::damage_marker_path(db)));
  }

  // The leaf number counts from 0, so this is the third leaf of the messages table.
  damage_page(db, "messages", 2);
  const std::string damaged = read_text(db);
  const auto found = store::check_every_page(db, {});
  EXPECT_EQ(found.kind, store::PageCheck::Kind::Damaged) << found.detail;
  EXPECT_EQ(read_text(db), damaged) << "the check changes nothing";
}

// Order matters here: writes are held before the writer starts, the check runs while the append
// waits, and settling with true swaps in a new store before the append goes on.
TEST(StoreDamage, AWriteHeldForTheCheckLandsInTheNewStoreWhenTheOldOneIsDamaged) {
  const fs::path db = test_db_path();
  seed_eighty(db);
  damage_page(db, "messages", 2);
  const std::string damaged = read_text(db);

  // A messages page is not among the start's reads.
  auto opened = store::open_state_store(db, kClock, main_thread);
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_FALSE(opened->set_aside);
  store::StateStore store = std::move(opened->store);
  // main_thread is passed again because a replacement store starts empty and needs its main row.
  store.hold_writes(main_thread);
  // Copied before the writer thread uses the store. Settling through a copy releases the writer on
  // the original, so copies share the hold.
  const store::StateStore held = store;

  // This starts out as success and is written by the other thread, so it is read only after the
  // join. The listing below is what proves that the message arrived.
  store::StoreResult<void> written;
  std::jthread writer([&] { written = store.append_message("main", "user", "after"); });
  const auto found = store::check_every_page(db, {});
  // Settled by what the check found, as start-up does: a check that misses the damage fails here,
  // not by leaving the writer held.
  store::StateStore(held).settle_check(found.kind == store::PageCheck::Kind::Damaged);
  writer.join();
  ASSERT_EQ(found.kind, store::PageCheck::Kind::Damaged)
      << "the check missed the damaged page: " << found.detail;
  ASSERT_TRUE(written) << written.error().full();

  EXPECT_EQ(read_text(kept_path(db)), damaged) << "nothing was written into the damaged file";
  auto listed = store.list_messages("main", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().full();
  // Just the held message: the old 80 are not carried over into the new store.
  EXPECT_EQ(contents(*listed), std::vector<std::string>{"after"});
  EXPECT_EQ(store.take_replaced(), kept_path(db));
  EXPECT_EQ(store.take_replaced(), std::nullopt) << "told once";
  EXPECT_TRUE(store.append_message("main", "assistant", "next"));

  auto again = store::open_state_store(db, kClock, main_thread);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_FALSE(again->set_aside);
}

TEST(StoreDamage, ASoundCheckLetsTheHeldWritesGoOnInTheSameFile) {
  const fs::path db = test_db_path();
  seed_eighty(db);
  auto opened = store::open_state_store(db, kClock, main_thread);
  ASSERT_TRUE(opened);
  store::StateStore store = std::move(opened->store);
  store.hold_writes(main_thread);
  store::StoreResult<void> written;
  std::jthread writer([&] { written = store.append_message("main", "user", "after"); });
  ASSERT_EQ(store::check_every_page(db, {}).kind, store::PageCheck::Kind::Sound);
  // The file is sound, so the hold ends without a swap and the append lands as message 81 of the
  // same file.
  store::StateStore(store).settle_check(false);
  writer.join();
  ASSERT_TRUE(written) << written.error().full();
  EXPECT_EQ(store.take_replaced(), std::nullopt);
  EXPECT_EQ(sql_text(db, "SELECT CAST(count(*) AS TEXT) FROM messages"), "81");
  EXPECT_FALSE(fs::exists(kept_path(db)));
}

TEST(StoreDamage, DamageMetLaterFailsWithTheCardsWordsAndTheNextStartSetsTheFileAside) {
  const fs::path db = test_db_path();
  seed_eighty(db);
  damage_page(db, "messages", 2);
  const std::string damaged = read_text(db);
  {
    auto opened = store::open_state_store(db, kClock, main_thread);
    ASSERT_TRUE(opened);
    ASSERT_FALSE(opened->set_aside);
    // Listing reads the damaged leaf, which opening did not. The failed read itself leaves the
    // marker that the next start goes by.
    auto listed = opened->store.list_messages("main", std::nullopt);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().damaged);
    EXPECT_TRUE(listed.error().outermost().starts_with(store::kStoreBrokenPrefix))
        << listed.error().outermost();
    EXPECT_TRUE(fs::exists(store::damage_marker_path(db)));
  }
  auto next = store::open_state_store(db, kClock, main_thread);
  ASSERT_TRUE(next) << next.error().full();
  ASSERT_EQ(next->set_aside, kept_path(db));
  // The reason comes from the marker and not from SQLite: the start's own reads would not have met
  // this page.
  EXPECT_EQ(next->reason, "found damaged in an earlier session");
  EXPECT_EQ(read_text(kept_path(db)), damaged);
  // The marker goes with the file it was about; left behind, it would speak against the new store.
  EXPECT_FALSE(fs::exists(store::damage_marker_path(db)));
}

TEST(StoreDamage, AMarkerOfAFileNoLongerThereSetsNothingAside) {
  const fs::path db = test_db_path();
  seed_eighty(db);
  damage_page(db, "messages", 2);
  {
    auto s = store::StateStore::open(db, kClock);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->list_messages("main", std::nullopt));
  }
  ASSERT_TRUE(fs::exists(store::damage_marker_path(db)));
  // A parent put a good copy in its place.
  fs::remove(db);
  // Same path, different file: the marker must be matched to the file it was written for, or this
  // good copy would be set aside.
  seed_eighty(db);
  auto opened = store::open_state_store(db, kClock, main_thread);
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_FALSE(opened->set_aside);
  // A marker that no longer fits is removed, so it cannot count against a later file.
  EXPECT_FALSE(fs::exists(store::damage_marker_path(db)));
  EXPECT_EQ(sql_text(db, "SELECT CAST(count(*) AS TEXT) FROM messages"), "80");
}

} // namespace
} // namespace pebblix::test
