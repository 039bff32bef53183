// The saved values held in memory: batches, the writes of the file, and the one rule by which
// every reader opens it.
#include "works/kv_stores.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "platform/json.hpp"
#include "platform/scope_guard.hpp"
#include "platform/time.hpp"
#include "support/temp_home.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using namespace std::chrono_literals;
using pebblix::test::read_text;
using pebblix::test::write_text;
using K = KvOp::Kind;

platform::UniqueFd open_dir(const fs::path& dir) {
  return platform::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> file_text(const fs::path& dir) {
  if (!fs::exists(fs::symlink_status(dir / ".pebblix-kv.json")))
    return std::nullopt;
  return read_text(dir / ".pebblix-kv.json");
}

// Until the file holds `want` (the writer's interval is its own clock: waited on, not timed).
bool becomes(const fs::path& dir, const std::string& want) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
    if (file_text(dir) == want)
      return true;
  return false;
}

TEST(KvStores, ABatchIsHeldThenWrittenAfterTheIntervalAndWhateverIsLeftAtTheWayOut) {
  const fs::path dir = make_work("held");
  write_text(dir / ".pebblix-kv.json", R"({"old":"1"})");
  auto fd = open_dir(dir);
  KvStores stores(50ms);
  auto r = stores.apply(fd.get(), dir, {{K::Set, "a", "1"}, {K::Set, "b", "2"}, {K::Del, "old"}});
  ASSERT_EQ(r.size(), 3u);
  for (const auto& x : r)
    EXPECT_TRUE(x.has_value());
  // No writer runs: the file is as it was, and the next page is seeded with the batch.
  EXPECT_EQ(file_text(dir), R"({"old":"1"})") << "a batch rewrote the file at once";
  EXPECT_EQ(stores.text(fd.get(), dir), R"({"a":"1","b":"2"})")
      << "the seed does not hold the saves not yet on disk";
  {
    std::jthread writer([&](std::stop_token stop) { stores.run_writer(stop); });
    EXPECT_TRUE(becomes(dir, R"({"a":"1","b":"2"})")) << "the writer never wrote the batch";
    // Many batches, one file: each later batch lands too.
    for (int i = 0; i < 200; ++i)
      stores.apply(fd.get(), dir, {{K::Set, "n", std::to_string(i)}});
    EXPECT_TRUE(becomes(dir, R"({"a":"1","b":"2","n":"199"})")) << *file_text(dir);
  }
  // Saved after the writer stopped: only the way out's write keeps it.
  stores.apply(fd.get(), dir, {{K::Clear}, {K::Set, "last", "x"}});
  EXPECT_EQ(file_text(dir), R"({"a":"1","b":"2","n":"199"})");
  stores.write_all();
  EXPECT_EQ(file_text(dir), R"({"last":"x"})") << "the way out lost the last saves";
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// Held values are newer than any file; a file changed by someone else while nothing is owed to
// it is read again.
TEST(KvStores, TheFileIsReadAgainOnlyWhenItChangedAndNothingIsOwed) {
  const fs::path dir = make_work("changed");
  auto fd = open_dir(dir);
  KvStores stores(1h);
  EXPECT_EQ(stores.text(fd.get(), dir), "{}");
  write_text(dir / ".pebblix-kv.json", R"({"agent":"wrote this"})");
  EXPECT_EQ(stores.text(fd.get(), dir), R"({"agent":"wrote this"})");
  stores.apply(fd.get(), dir, {{K::Set, "kid", "1"}});
  write_text(dir / ".pebblix-kv.json", R"({"x":"a longer text than before"})");
  EXPECT_EQ(stores.text(fd.get(), dir), R"({"agent":"wrote this","kid":"1"})");
  stores.write_all();
  EXPECT_EQ(file_text(dir), R"({"agent":"wrote this","kid":"1"})");
}

// Whatever reads the store before its file is written reads the saves held: the shim a turn
// puts into a page it wrote, a page seeded by name (the share cards' views), a read of the store.
TEST(KvStores, EveryReaderReadsTheSavesNotYetOnDisk) {
  const fs::path dir = make_work("readers", "<html><head></head><body>page</body></html>");
  write_text(dir / ".pebblix-kv.json", R"({"lvl":"1"})");
  ASSERT_TRUE(read_kv_store(dir, paths()) == Json({{"lvl", "1"}}));
  ASSERT_TRUE(apply_kv_ops(dir.string(), {{K::Set, "lvl", "2"}}, paths()).front());
  ASSERT_EQ(file_text(dir), R"({"lvl":"1"})");
  const std::string seed = escape_kv_seed(Json(std::string(R"({"lvl":"2"})")).dump());
  EXPECT_EQ(read_kv_store(dir, paths()), Json({{"lvl", "2"}}));
  EXPECT_NE(serve_work_page({dir}, "<head>", paths()).find(seed), std::string::npos)
      << "a page seeded by name missed the held save";
  ASSERT_TRUE(inject_kv_shim(dir, paths()).has_value());
  EXPECT_NE(read_text(dir / "index.html").find(seed), std::string::npos)
      << "the shim put into a page missed the held save";
  held_kv_stores().write_all();
}

// The next page's seed is made once per change of the store and kept with it, and is always the
// store as it stands.
TEST(KvStores, TheSeedIsMadeOncePerChange) {
  const fs::path dir = make_work("seeded");
  write_text(dir / ".pebblix-kv.json", R"({"t":"</script>"})");
  auto fd = open_dir(dir);
  KvStores stores(1h);
  auto first = stores.seed(fd.get(), dir);
  EXPECT_EQ(*first, kv_seed_literal(R"({"t":"</script>"})"));
  EXPECT_EQ(stores.seed(fd.get(), dir), first) << "the seed was made again with no change";
  stores.write_all();
  EXPECT_EQ(stores.seed(fd.get(), dir), first) << "a write changed nothing of the values";
  stores.apply(fd.get(), dir, {{K::Set, "n", "1"}});
  auto second = stores.seed(fd.get(), dir);
  EXPECT_EQ(*second, kv_seed_literal(R"({"n":"1","t":"</script>"})"));
  EXPECT_EQ(stores.seed(fd.get(), dir), second);
  stores.write_all();
  // Changed on disk by someone else while nothing is owed: read again.
  write_text(dir / ".pebblix-kv.json", R"({"agent":"x"})");
  EXPECT_EQ(*stores.seed(fd.get(), dir), kv_seed_literal(R"({"agent":"x"})"));
}

TEST(KvStores, BoundsHoldInMemoryAsOnDisk) {
  const fs::path dir = make_work("bounds");
  auto fd = open_dir(dir);
  KvStores stores(1h);
  std::string full = "{";
  for (int i = 0; i < 1024; ++i)
    full += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":\"v\"";
  full += "}";
  write_text(dir / ".pebblix-kv.json", full);
  auto r = stores.apply(fd.get(), dir,
                        {{K::Set, "new", "1"},
                         {K::Set, std::string(513, 'k'), "v"},
                         {K::Set, "k", std::string(65537, 'v')},
                         {K::Del, "k1000"},
                         {K::Set, std::string(512, 'k'), std::string(65536, 'v')},
                         {K::Set, "more", "2"}});
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].error().text(), "kv 条数超 1024");
  EXPECT_EQ(r[1].error().text(), "kv key/value 过大");
  EXPECT_EQ(r[2].error().text(), "kv key/value 过大");
  EXPECT_TRUE(r[3].has_value());
  EXPECT_TRUE(r[4].has_value());
  EXPECT_EQ(r[5].error().text(), "kv 条数超 1024");
  stores.write_all();
  auto kv = Json::parse(*file_text(dir));
  EXPECT_EQ(kv.size(), 1024u);
  EXPECT_FALSE(kv.contains("k1000"));
  EXPECT_EQ(kv[std::string(512, 'k')], std::string(65536, 'v'));
  // The text in memory is the file's, byte for byte.
  EXPECT_EQ(stores.text(fd.get(), dir), *file_text(dir));

  // A file past the bound is never read nor rewritten, except by a clear.
  const fs::path huge = make_work("huge");
  pebblix::test::write_oversized(huge / ".pebblix-kv.json", R"({"a":"1",)", kMaxKvFileBytes + 1);
  auto hfd = open_dir(huge);
  ::testing::internal::CaptureStderr();
  auto refused = stores.apply(hfd.get(), huge, {{K::Set, "k", "v"}, {K::Del, "a"}});
  ::testing::internal::GetCapturedStderr();
  for (const auto& x : refused)
    EXPECT_EQ(x.error().text(), "File too large (os error 27)");
  EXPECT_EQ(stores.text(hfd.get(), huge), "{}");
  stores.write_all();
  EXPECT_EQ(fs::file_size(huge / ".pebblix-kv.json"), kMaxKvFileBytes + 1);
  stores.apply(hfd.get(), huge, {{K::Clear}});
  stores.write_all();
  EXPECT_EQ(file_text(huge), "{}");
}

// A page's saves go to its very folder: held under that folder's identity, written to it
// wherever it went, never to a folder made later under its name.
TEST(KvStores, TheStoreIsTheFoldersNotItsNames) {
  const fs::path dir = make_work("named");
  write_text(dir / ".pebblix-kv.json", R"({"a":"old"})");
  auto old_fd = open_dir(dir);
  auto identity = platform::file_identity(old_fd.get());
  ASSERT_TRUE(identity.has_value());
  ASSERT_TRUE(apply_kv_ops(dir.string(), {{K::Set, "a", "held"}}, paths(), *identity).front());
  fs::rename(dir, root() / "moved");
  make_work("named");
  write_text(dir / ".pebblix-kv.json", R"({"b":"new"})");
  auto late = apply_kv_ops(dir.string(), {{K::Set, "a", "late"}}, paths(), *identity);
  ASSERT_FALSE(late.front().has_value()) << "a save reached a folder made later under the name";
  EXPECT_EQ(late.front().error().text(), "project_dir 已不是这个页面的作品");
  EXPECT_EQ(read_kv_store(dir, paths()), Json({{"b", "new"}}));
  held_kv_stores().write_all();
  EXPECT_EQ(file_text(dir), R"({"b":"new"})");
  EXPECT_EQ(file_text(root() / "moved"), R"({"a":"held"})") << "the moved folder lost its save";
  EXPECT_EQ(read_kv_store(root() / "moved", paths()), Json({{"a", "held"}}));

  // A folder deleted before its write took its store with it: nothing is written anywhere.
  const fs::path gone = make_work("gone");
  ASSERT_TRUE(apply_kv_ops(gone.string(), {{K::Set, "k", "v"}}, paths()).front());
  fs::remove_all(gone);
  ::testing::internal::CaptureStderr();
  held_kv_stores().write_all();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  EXPECT_FALSE(fs::exists(gone));
}

// Every reader opens the store by one rule: through links that stay in the work's own folder,
// never out of it; the first write puts a regular file in the link's place, holding what was
// read through it and the save.
TEST(KvStores, LinkRules) {
  const fs::path home = pebblix::test::current_home().home();
  write_text(home / "secret.json", R"({"SECRET":"home"})");
  const fs::path other = make_work("other");
  write_text(other / ".pebblix-kv.json", R"({"SECRET":"other work"})");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Json read; // what every reader gets
    // The first save puts a file of its own in the link's place; a link to no regular file is
    // left as it stands (its save fails, logged).
    bool replaced = true;
  };
  const std::vector<Case> cases = {
      {"to a file inside",
       [](const fs::path& d) {
         write_text(d / "save.json", R"({"lvl":"7"})");
         fs::create_symlink("save.json", d / ".pebblix-kv.json");
       },
       Json({{"lvl", "7"}})},
      {"a chain inside",
       [](const fs::path& d) {
         fs::create_directories(d / "data");
         write_text(d / "data" / "save.json", R"({"lvl":"8"})");
         fs::create_symlink("data/save.json", d / "link2");
         fs::create_symlink("link2", d / ".pebblix-kv.json");
       },
       Json({{"lvl", "8"}})},
      {"absolute, out of the root",
       [&](const fs::path& d) { fs::create_symlink(home / "secret.json", d / ".pebblix-kv.json"); },
       Json::object()},
      {"absolute, to its own file",
       [](const fs::path& d) {
         write_text(d / "save.json", R"({"lvl":"9"})");
         fs::create_symlink(d / "save.json", d / ".pebblix-kv.json");
       },
       Json::object()},
      {"up and into another work",
       [](const fs::path& d) {
         fs::create_symlink("../other/.pebblix-kv.json", d / ".pebblix-kv.json");
       },
       Json::object()},
      {"dangling",
       [](const fs::path& d) { fs::create_symlink("nothing.json", d / ".pebblix-kv.json"); },
       Json::object(), false},
      {"to a folder",
       [](const fs::path& d) {
         fs::create_directories(d / "sub");
         fs::create_symlink("sub", d / ".pebblix-kv.json");
       },
       Json::object(), false},
      {"to a FIFO inside",
       [](const fs::path& d) {
         ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
         fs::create_symlink("pipe", d / ".pebblix-kv.json");
       },
       Json::object(), false},
      {"to /dev/full",
       [](const fs::path& d) { fs::create_symlink("/dev/full", d / ".pebblix-kv.json"); },
       Json::object(), false},
      {"to a file inside with a second name",
       [](const fs::path& d) {
         write_text(d / "save.json", R"({"lvl":"1"})");
         fs::create_hard_link(d / "save.json", d / "again.json");
         fs::create_symlink("save.json", d / ".pebblix-kv.json");
       },
       Json::object()},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = make_work("link" + std::to_string(n++));
    c.make(dir);
    EXPECT_EQ(read_kv_store(dir, paths()), c.read) << c.name;
    EXPECT_EQ(read_kv_store_text(dir, paths()), c.read.dump()) << c.name;
    EXPECT_NE(
        serve_work_page({dir}, "<head>", paths()).find(escape_kv_seed(Json(c.read.dump()).dump())),
        std::string::npos)
        << c.name << ": the page was seeded with something else";
    const fs::path link = dir / ".pebblix-kv.json";
    const fs::path target = fs::read_symlink(link);
    ASSERT_TRUE(apply_kv_ops(dir.string(), {{K::Set, "saved", "1"}}, paths()).front()) << c.name;
    ::testing::internal::CaptureStderr();
    held_kv_stores().write_all();
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.replaced) {
      Json want = c.read;
      want["saved"] = "1";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << c.name;
      EXPECT_EQ(file_text(dir), want.dump()) << c.name;
    } else {
      EXPECT_EQ(fs::read_symlink(link), target) << c.name;
      EXPECT_NE(log.find("没有写上"), std::string::npos) << c.name << ": " << log;
    }
  }
  EXPECT_EQ(read_text(home / "secret.json"), R"({"SECRET":"home"})");
  EXPECT_EQ(read_text(other / ".pebblix-kv.json"), R"({"SECRET":"other work"})");
  EXPECT_EQ(read_text(root() / "link0" / "save.json"), R"({"lvl":"7"})");
}

// How a disk refuses a write, as root too (root ignores mode bits): the folder made immutable (as
// chattr +i does), or a full disk (the file size limit, which fails a write as ENOSPC does; the
// store is larger than the limit, the log lines are not).
struct DiskFault {
  const char* name;
  std::function<bool(const fs::path&)> fail; // false: this file system can't (row skipped)
  std::function<void(const fs::path&)> mend;
};

bool set_immutable(const fs::path& dir, bool on) {
  auto fd = open_dir(dir);
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
    return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

rlim_t unlimited_file_size() {
  static const rlim_t unlimited = [] {
    struct rlimit r {};
    ::getrlimit(RLIMIT_FSIZE, &r);
    return r.rlim_max;
  }();
  return unlimited;
}

// Every file of this process past 32 KiB fails to write, as on a full disk; smaller ones land.
bool fill_disk() {
  std::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit r { 32 * 1024, unlimited_file_size() };
  return ::setrlimit(RLIMIT_FSIZE, &r) == 0;
}

void mend_disk() {
  const struct rlimit r { unlimited_file_size(), unlimited_file_size() };
  ::setrlimit(RLIMIT_FSIZE, &r);
}

const std::vector<DiskFault>& disk_faults() {
  static const std::vector<DiskFault> faults = {
      {"the folder made immutable", [](const fs::path& d) { return set_immutable(d, true); },
       [](const fs::path& d) { set_immutable(d, false); }},
      {"a full disk", [](const fs::path&) { return fill_disk(); },
       [](const fs::path&) { mend_disk(); }},
  };
  return faults;
}

// The store's count as its file holds it (-1: no file, or not the store).
int count_on_disk(const fs::path& dir) {
  auto text = file_text(dir);
  if (!text)
    return -1;
  auto kv = Json::parse(*text, nullptr, false);
  return kv.is_object() && kv.contains("n") ? std::stoi(kv["n"].get<std::string>()) : -1;
}

std::vector<KvOp> count_batch(int n) {
  // Larger than the full disk's limit.
  return {{K::Set, "n", std::to_string(n)}, {K::Set, "pad", std::string(40000, 'p')}};
}

size_t lines_with(const std::string& log, std::string_view what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
    ++n;
  return n;
}

// A write that fails leaves the saves owed: tried again on the store's own timer (the interval,
// then twice as long each time, up to kKvRetryMaxDelay) until it lands, logged once as it starts
// failing and once as it lands; the way out tries once more whatever the timer says.
TEST(KvStores, AWriteThatFailsIsTriedAgainByItselfUntilItLands) {
  int n = 0;
  for (const DiskFault& fault : disk_faults()) {
    SCOPED_TRACE(fault.name);
    const fs::path dir = make_work("failing" + std::to_string(n++));
    auto fd = open_dir(dir);
    platform::FixedSteadyClock clock;
    KvStores stores(50ms, clock);
    stores.apply(fd.get(), dir, count_batch(0));
    stores.write_all();
    ASSERT_EQ(count_on_disk(dir), 0);
    if (!fault.fail(dir)) {
      fault.mend(dir);
      std::cerr << "skipped: " << fault.name << " is not possible here\n";
      continue;
    }
    platform::ScopeGuard mend([&] { fault.mend(dir); });
    ::testing::internal::CaptureStderr();
    stores.apply(fd.get(), dir, count_batch(1));
    ASSERT_EQ(stores.next_write(), clock.now() + 50ms);
    clock.advance(50ms);
    stores.write_due();
    EXPECT_EQ(count_on_disk(dir), 0);
    // Each try fails again and puts the next one further off.
    for (auto delay : {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 4000ms, 4000ms}) {
      ASSERT_EQ(stores.next_write(), clock.now() + delay) << "no retry owed after a failed write";
      clock.advance(delay);
      stores.write_due();
      EXPECT_EQ(count_on_disk(dir), 0);
    }
    EXPECT_EQ(stores.failing(), 1u);
    stores.apply(fd.get(), dir, count_batch(2));
    fault.mend(dir);
    clock.advance(*stores.next_write() - clock.now());
    stores.write_due();
    clock.advance(*stores.next_write() - clock.now());
    stores.write_due();
    EXPECT_EQ(count_on_disk(dir), 2) << "the mended disk never got the saves";
    EXPECT_EQ(stores.next_write(), std::nullopt) << "a retry is still owed once all is written";
    EXPECT_EQ(stores.failing(), 0u);

    // The way out tries once more, before the timer would.
    ASSERT_TRUE(fault.fail(dir));
    stores.apply(fd.get(), dir, count_batch(3));
    clock.advance(50ms);
    stores.write_due();
    fault.mend(dir);
    stores.write_all();
    EXPECT_EQ(count_on_disk(dir), 3) << "the way out left a failed store unwritten";
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(log, "没有写上"), 2u) << log;
    EXPECT_EQ(lines_with(log, "又写上了"), 2u) << log;

    // With the writer running and no further save, the file changes by itself once the disk is
    // fine again.
    KvStores live(20ms);
    live.apply(fd.get(), dir, count_batch(4));
    live.write_all();
    ASSERT_TRUE(fault.fail(dir));
    {
      std::jthread writer([&](std::stop_token stop) { live.run_writer(stop); });
      ::testing::internal::CaptureStderr();
      live.apply(fd.get(), dir, count_batch(5));
      for (auto until = std::chrono::steady_clock::now() + 30s;
           live.failing() == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      ASSERT_EQ(live.failing(), 1u) << "the write never failed";
      EXPECT_EQ(count_on_disk(dir), 4);
      fault.mend(dir);
      bool landed = false;
      for (auto until = std::chrono::steady_clock::now() + 30s;
           !(landed = count_on_disk(dir) == 5) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(landed) << "the save never reached the mended disk";
    }
    const std::string live_log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(live_log, "没有写上"), 1u) << live_log;
    EXPECT_EQ(lines_with(live_log, "又写上了"), 1u) << live_log;
  }
}

// The writer on a clock of the test's own: until it has looked at what is owed and sleeps until
// `until` (the clock's time, which only the test moves).
bool writer_waits_for(const platform::FixedSteadyClock& clock, platform::SteadyTime until) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms))
    if (clock.waiting_until() == until)
      return true;
  return false;
}

bool count_becomes(const fs::path& dir, int n) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (count_on_disk(dir) == n)
      return true;
  return false;
}

// A store of `dir` whose writes fail (on the full disk) until its next try is the longest delay
// away; when that try comes.
std::optional<platform::SteadyTime> fail_to_the_longest_delay(KvStores& stores,
                                                              platform::FixedSteadyClock& clock,
                                                              const platform::UniqueFd& fd,
                                                              const fs::path& dir) {
  stores.apply(fd.get(), dir, count_batch(1));
  for (int tries = 0; tries < 20; ++tries) {
    clock.advance(*stores.next_write() - clock.now());
    stores.write_due();
    if (*stores.next_write() - clock.now() == kKvRetryMaxDelay)
      return stores.next_write();
  }
  return std::nullopt;
}

// Two works' stores on a clock of the test's own, the disk full: the failing work's writes fail
// until its next try, `failing_try`, is the longest delay away; the other work has saved nothing
// yet. What the writes say is captured, and the disk mended at the end whatever happens.
class KvStoresOnAFullDisk : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fill_disk())
      GTEST_SKIP() << "the file size limit cannot be set here";
    filled_ = true;
    ::testing::internal::CaptureStderr();
    const auto longest = fail_to_the_longest_delay(stores, clock, failing_fd, failing_dir);
    ASSERT_TRUE(longest.has_value());
    failing_try = *longest;
  }
  void TearDown() override {
    if (filled_) {
      mend_disk();
      ::testing::internal::GetCapturedStderr();
    }
  }

  const fs::path failing_dir = make_work("failing"), other_dir = make_work("other");
  const platform::UniqueFd failing_fd = open_dir(failing_dir), other_fd = open_dir(other_dir);
  platform::FixedSteadyClock clock;
  KvStores stores{kKvWriteInterval, clock};
  platform::SteadyTime failing_try{};

private:
  bool filled_ = false;
};

// Of the stores whose writes fail, the writer sleeps until the soonest try: a store that has just
// begun failing is tried again after the interval, though another's next try is the longest delay
// away; each lands at its own try once the disk is mended.
TEST_F(KvStoresOnAFullDisk, TheWriterWakesForTheSoonestTryOfTheFailingStores) {
  stores.apply(other_fd.get(), other_dir, count_batch(1));
  clock.advance(kKvWriteInterval);
  stores.write_due();
  ASSERT_EQ(stores.failing(), 2u);
  const platform::SteadyTime soon_try = clock.now() + kKvWriteInterval;
  ASSERT_LT(soon_try, failing_try);
  ASSERT_TRUE(stores.next_write().has_value());
  EXPECT_EQ((*stores.next_write() - clock.now()) / 1ms, kKvWriteInterval / 1ms)
      << "the next write is not the soonest try";
  mend_disk();
  std::jthread writer([&](std::stop_token stop) { stores.run_writer(stop); });
  ASSERT_TRUE(writer_waits_for(clock, soon_try)) << "the writer sleeps past the soonest try";
  clock.advance(soon_try - clock.now());
  EXPECT_TRUE(count_becomes(other_dir, 1)) << "the store tried soonest never landed";
  EXPECT_EQ(count_on_disk(failing_dir), -1) << "a store was tried before its own time";
  ASSERT_TRUE(writer_waits_for(clock, failing_try));
  clock.advance(failing_try - clock.now());
  EXPECT_TRUE(count_becomes(failing_dir, 1)) << "the other store never landed at its own try";
  EXPECT_EQ(stores.failing(), 0u);
}

// While the writer sleeps until a failing store's try, the longest delay away, a healthy work's
// save wakes it: that save is written an interval later, not at the other store's try.
TEST_F(KvStoresOnAFullDisk, ASaveWakesTheWriterWhileAFailingStoresTryWaits) {
  std::jthread writer([&](std::stop_token stop) { stores.run_writer(stop); });
  ASSERT_TRUE(writer_waits_for(clock, failing_try));
  // Small enough for the full disk.
  ASSERT_TRUE(stores.apply(other_fd.get(), other_dir, {{K::Set, "n", "1"}}).front());
  const platform::SteadyTime due = clock.now() + kKvWriteInterval;
  ASSERT_TRUE(writer_waits_for(clock, due)) << "the save did not wake the writer";
  clock.advance(kKvWriteInterval);
  EXPECT_TRUE(count_becomes(other_dir, 1)) << "the healthy work's save was never written";
  EXPECT_EQ(stores.failing(), 1u);
  EXPECT_EQ(count_on_disk(failing_dir), -1);
}

// A store a save is using is never let go, however many others are used meanwhile: here the save
// is held where it asks which pages are shown (an answer that may wait on the window) while two
// other works' stores are read, which makes its store the least recently used of three.
TEST(KvStores, AStoreInUseByASaveIsNeverLetGo) {
  KvStores stores(1h);
  std::map<std::string, std::pair<fs::path, platform::UniqueFd>> works;
  for (const char* w : {"saved", "x", "y"}) {
    const fs::path dir = make_work(std::string("busy-") + w);
    works[w] = {dir, open_dir(dir)};
  }
  auto use = [&](const std::string& w) { stores.text(works[w].second.get(), works[w].first); };
  use("x");
  use("y");
  std::promise<void> asking, answer;
  std::atomic<bool> first{true};
  stores.set_in_use([&, answered = answer.get_future().share()] {
    if (first.exchange(false)) {
      asking.set_value();
      answered.wait();
    }
    return std::vector<platform::FileIdentity>{};
  });
  std::vector<AppResult<void>> saved;
  std::jthread save([&] {
    saved = stores.apply(works["saved"].second.get(), works["saved"].first, {{K::Set, "k", "v"}});
  });
  asking.get_future().wait();
  use("x");
  use("y");
  answer.set_value();
  save.join();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved.front().has_value());
  EXPECT_TRUE(stores.holds(works["saved"].second.get()))
      << "the store of a running save was let go";
  stores.write_all();
  EXPECT_EQ(file_text(works["saved"].first), R"({"k":"v"})") << "the save was lost";
}

// The promise (a crash loses at most the last 0.3 s of saves) kept while a page saves steadily:
// on a clock of the test's own, the writer woken whenever it asks to be, the file never holds
// less than every save made 300 ms ago or earlier. Whatever the page's pace, a write is never
// put off by the saves that keep coming.
TEST(KvStores, WhileAPageSavesSteadilyTheFileIsNeverOlderThanTheInterval) {
  constexpr auto kPromise = 300ms; // what the README promises
  constexpr auto kTick = 10ms;
  for (auto every : {10ms, 100ms, 250ms, 290ms, 310ms, 1000ms}) {
    SCOPED_TRACE("a save every " + std::to_string(every.count()) + " ms");
    const fs::path dir = make_work("steady" + std::to_string(every.count()));
    auto fd = open_dir(dir);
    platform::FixedSteadyClock clock;
    const platform::SteadyTime start = clock.now();
    KvStores stores(kKvWriteInterval, clock);
    std::vector<std::pair<platform::SteadyTime, int>> saves;
    int writes = 0, last_on_disk = -1;
    for (auto t = 0ms; t <= 6000ms; t += kTick) {
      if (t % every == 0ms) {
        const int n = static_cast<int>(saves.size());
        ASSERT_TRUE(stores.apply(fd.get(), dir, {{K::Set, "n", std::to_string(n)}}).front());
        saves.emplace_back(clock.now(), n);
      }
      if (auto next = stores.next_write(); next && *next <= clock.now())
        stores.write_due();
      const int on_disk = count_on_disk(dir);
      writes += on_disk != last_on_disk ? 1 : 0;
      last_on_disk = on_disk;
      int owed = -1; // the newest save the file must hold by now
      for (const auto& [at, n] : saves)
        if (at + kPromise <= clock.now())
          owed = n;
      ASSERT_GE(on_disk, owed) << "at " << (clock.now() - start) / 1ms
                               << " ms the file misses a save made over 300 ms before";
      clock.advance(kTick);
    }
    // A write per save at most, and the file not rewritten far more often than the interval.
    EXPECT_LE(writes, static_cast<int>(saves.size()));
    EXPECT_LE(writes, 6000ms / kKvWriteInterval + 1);
  }
}

// The stores of the pages shown (or loading) are never let go; of the others, the two most
// recently used are kept, and one holding changes not on disk stays until they are.
TEST(KvStores, TheShownStoreIsNeverLetGoAndTheTwoLatestOthersAreKept) {
  KvStores stores(1h);
  std::map<std::string, std::pair<fs::path, platform::UniqueFd>> works;
  for (const char* w : {"stage", "a", "b", "c", "d"}) {
    const fs::path dir = make_work(std::string("lru-") + w);
    works[w] = {dir, open_dir(dir)};
  }
  auto use = [&](const std::string& w) { stores.text(works[w].second.get(), works[w].first); };
  auto holds = [&](const std::string& w) { return stores.holds(works[w].second.get()); };
  std::vector<platform::FileIdentity> shown;
  stores.set_in_use([&] { return shown; });
  auto show = [&](const std::string& w) {
    shown = {*platform::file_identity(works[w].second.get())};
  };

  show("stage");
  use("stage");
  use("a");
  use("b");
  use("c");
  EXPECT_TRUE(holds("stage")) << "the shown work's store was let go";
  EXPECT_FALSE(holds("a")) << "the least recently used other was kept";
  EXPECT_TRUE(holds("b"));
  EXPECT_TRUE(holds("c"));
  EXPECT_EQ(stores.held(), 3u);
  use("a");
  EXPECT_TRUE(holds("stage"));
  EXPECT_FALSE(holds("b"));
  EXPECT_TRUE(holds("c"));
  EXPECT_TRUE(holds("a"));

  // Changes not on disk keep a store, however old, until they are written.
  stores.apply(works["c"].second.get(), works["c"].first, {{K::Set, "k", "v"}});
  use("b");
  use("d");
  EXPECT_TRUE(holds("c")) << "a store was let go with its saves";
  EXPECT_FALSE(holds("a"));
  EXPECT_TRUE(holds("b"));
  EXPECT_TRUE(holds("d"));
  stores.write_all();
  EXPECT_FALSE(holds("c"));
  EXPECT_EQ(file_text(works["c"].first), R"({"k":"v"})");

  // The child goes to another work: the stage's store is one of the others now.
  show("a");
  use("a");
  use("c");
  EXPECT_TRUE(holds("a"));
  EXPECT_TRUE(holds("c"));
  EXPECT_TRUE(holds("stage") + holds("b") + holds("d") == 1) << "two others, not three";
  EXPECT_TRUE(holds("d")) << "the most recent other was let go";
}

} // namespace
} // namespace pebblix::works
