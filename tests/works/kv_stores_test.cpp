// The saved values held in memory: batches, the writes of the file, and the one rule by which
// every reader opens it.
#include "works/kv_stores.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "platform/json.hpp"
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

} // namespace
} // namespace pebblix::works
