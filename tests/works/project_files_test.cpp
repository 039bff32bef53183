/*
 * Checks the file operations on a user's works: creating a page's folder, clearing junk, saving
 * image attachments, reading a page back, and telling whether it is recent. A test calls a
 * function with the temporary home's paths or a fixed clock, then compares the result with what is
 * on disk or with the exact error text. Folder and attachment names begin with the clock's stamp,
 * so a test can work out a path before the call and plant a file, folder or link there. Several
 * tests build on their own earlier steps, so the order inside a test matters. Some also change
 * process-wide state such as limits, signals and environment variables.
 */
#include "works/project_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/folders.hpp"
#include "support/temp_home.hpp"
#include "works/kv_shim.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::read_text;
using pebblix::test::write_text;

// The instant is 09:30:00 UTC: midnight of that day is 1,740,787,200 and 34,200 seconds follow.
// Changing it means changing the stamp spelled out in the expected names below.
const platform::FixedClock kClock(platform::from_unix_seconds(1'740'821'400)); // 20250301_093000

TEST(Names, SlugAndAttachmentTables) {
  // A slug drops what it cannot keep, so a name may come out empty; spaces, dots and slashes go,
  // while "-" and "_" stay.
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"Snake Game 2!", "SnakeGame2"}, {"贪吃蛇", ""}, {"a-b_c.d/e", "a-b_cde"}, {"", ""}};
  for (const auto& [in, out] : slugs)
    EXPECT_EQ(project_name_slug(in), out) << in;
  // Here a character is replaced, not dropped, and one underscore stands for a whole character,
  // not a byte: the three Chinese characters and the space give four underscores, though they take
  // ten bytes in UTF-8. Dots stay, but a slash does not, so "../../etc/x" becomes a single file
  // name.
  const std::vector<std::pair<std::string, std::string>> names = {{"我的 画.png", "____.png"},
                                                                  {"a-b.C9.jpg", "a-b.C9.jpg"},
                                                                  {"../../etc/x", ".._.._etc_x"},
                                                                  {"a b_c", "a_b_c"}};
  for (const auto& [in, out] : names)
    EXPECT_EQ(sanitize_attachment_name(in), out) << in;
}

TEST(CreateInstantProject, MakesTheFolderWithShimmedPage) {
  auto r = create_instant_project("Snake Game 2!", "<html><head></head></html>", kClock, paths());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const fs::path dir = root() / "20250301_093000_SnakeGame2";
  EXPECT_EQ(r->project_dir, dir.string());
  EXPECT_EQ(r->project_url, dir.string());
  EXPECT_EQ(read_text(dir / "index.html"),
            inject_csp_and_kv_shim("<html><head></head></html>", "{}"));
  EXPECT_EQ(to_json(*r).dump(),
            R"({"project_dir":")" + dir.string() + R"(","project_url":")" + dir.string() + "\"}");
  // The slug of this name is empty, so the folder takes "template" in its place.
  auto t = create_instant_project("贪吃蛇", "x", kClock, paths());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(fs::path(t->project_dir).filename(), "20250301_093000_template");
}

// A page of any size gets its policy and shim (with the store of a folder it reuses); one that
// holds the shim already is written as it is; a failed write is no success.
TEST(CreateInstantProject, EveryPageIsShieldedOrTheCommandFails) {
  // Nine MiB is more than the 8 MiB that read_project_index accepts, so creating a page must not
  // share that bound.
  const std::string big =
      "<html><head></head><body>" + std::string(9u << 20, 'b') + "</body></html>";
  const fs::path dir = root() / "20250301_093000_big";
  // The store is written first, in the folder that the stamp and slug will lead to; the shim must
  // then carry its value and not the "{}" of a new work.
  write_text(dir / ".pebblix-kv.json", R"({"n":"1"})");
  ASSERT_TRUE(create_instant_project("big", big, kClock, paths()).has_value());
  EXPECT_EQ(read_text(dir / "index.html"), inject_csp_and_kv_shim(big, R"({"n":"1"})"));

  const std::string shielded = inject_csp_and_kv_shim("<html><head></head></html>", "{}");
  ASSERT_TRUE(create_instant_project("again", shielded, kClock, paths()).has_value());
  EXPECT_EQ(read_text(root() / "20250301_093000_again" / "index.html"), shielded);

  // A folder standing at the page's name: the write fails, and so does the command.
  fs::create_directories(root() / "20250301_093000_stuck" / "index.html" / "x");
  // The page's name is taken by a folder that is not empty, which a file cannot replace by a
  // rename. The error is compared by its beginning alone, up to the work's folder.
  auto stuck = create_instant_project("stuck", "<html></html>", kClock, paths());
  ASSERT_FALSE(stuck.has_value());
  EXPECT_TRUE(
      stuck.error().text().starts_with("write " + (root() / "20250301_093000_stuck").string()))
      << stuck.error().text();
}

TEST(CleanupWorkspaceJunk, DeletesRootJunkOnly) {
  ASSERT_TRUE(works_root_dir(paths()).has_value());
  // Six of these nine go: the first six, with case ignored for THUMBS.DB and Temp_x.html. The last
  // three look alike but do not match: a longer ending, "tmp" in the middle, and "temp" with no
  // underscore after it.
  for (const char* f : {"THUMBS.DB", "_run.ps1", "Temp_x.html", "tmp_1.txt", "extract_a.py",
                        ".pebblix-scratch", "thumbs.db.bak", "notes_tmp.txt", "temp.txt"})
    write_text(root() / f, "x");
  // A folder with a junk-like name stays, and so does a junk-like file inside a work: the sweep
  // takes files directly under the root.
  fs::create_directories(root() / "_cache");
  fs::path w = make_work("w");
  write_text(w / "_inner.js", "x");
  auto n = cleanup_workspace_junk(paths());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 6u);
  for (const char* kept : {"thumbs.db.bak", "notes_tmp.txt", "temp.txt", "_cache", "w/_inner.js"})
    EXPECT_TRUE(fs::exists(root() / kept)) << kept;
  EXPECT_FALSE(fs::exists(root() / "THUMBS.DB"));
}

TEST(SaveImageAttachment, PrivateFileAndStrictBase64) {
  auto r = save_image_attachment("aGVsbG8=", "我的 画.png", kClock);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto tmp = platform::private_temp_dir();
  ASSERT_TRUE(tmp.has_value());
  // Five underscores: one joins the stamp to the name, four come from the sanitized characters.
  const fs::path file = *tmp / "pebblix_inputs" / "20250301_093000_____.png";
  EXPECT_EQ(*r, file.string());
  EXPECT_EQ(read_text(file), "hello");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Never written through a link planted at the name: the link itself is replaced.
  const fs::path victim = pebblix::test::current_home().home() / "victim";
  write_text(victim, "safe");
  const fs::path planted = *tmp / "pebblix_inputs" / "20250301_093000_x.png";
  fs::create_symlink(victim, planted);
  auto linked = save_image_attachment("aGVsbG8=", "x.png", kClock);
  ASSERT_TRUE(linked.has_value()) << linked.error().text();
  EXPECT_EQ(read_text(victim), "safe");
  // symlink_status does not follow a link, so this fails if the link is still there, even though
  // its target is a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
  EXPECT_EQ(read_text(planted), "hello");
  // Nor into a folder that a link stands in for.
  const fs::path inputs = *tmp / "pebblix_inputs";
  const fs::path elsewhere = pebblix::test::current_home().home() / "elsewhere";
  fs::create_directories(elsewhere);
  // The real folder is moved aside so that a link can take its name; it is put back below because
  // the later cases save into it.
  fs::rename(inputs, *tmp / "inputs-moved");
  fs::create_directory_symlink(elsewhere, inputs);
  auto through = save_image_attachment("aGVsbG8=", "y.png", kClock);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().text(), "写 " + (inputs / "20250301_093000_y.png").string() +
                                        ": Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Removes the link itself, not the folder it points to.
  fs::remove(inputs);
  fs::rename(*tmp / "inputs-moved", inputs);

  // The offset counts from zero and the symbol is its character code: ":" is 58 at offset 4, so a
  // data: prefix is refused, not stripped. In "aGVsbG9=" the "9" stands for 61, binary 111101,
  // whose last two bits belong to no byte and must be zero; "8" is 60, 111100, and passes. A lone
  // "a" carries six bits, too few for one byte.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"data:image/png;base64,aGVsbG8=", "base64 decode: Invalid symbol 58, offset 4."},
      {"aGVsbG8", "base64 decode: Invalid padding"},
      {"aGVsbA", "base64 decode: Invalid padding"},
      {"aGVsbG8=\n", "base64 decode: Invalid symbol 10, offset 8."},
      {"aGVsbG9=", "base64 decode: Invalid last symbol 57, offset 6."},
      {"a", "base64 decode: Invalid input length: 1"},
      {"aG=Vs", "base64 decode: Invalid symbol 61, offset 2."},
  };
  for (const auto& [in, text] : bad) {
    auto e = save_image_attachment(in, "x.png", kClock);
    ASSERT_FALSE(e.has_value()) << in;
    EXPECT_EQ(e.error().text(), text) << in;
  }
}

TEST(SaveImageAttachment, LongNamesAreCutToFit) {
  std::string cjk;
  for (int i = 0; i < 400; ++i)
    cjk += "画";
  struct Case {
    std::string filename, name;
  };
  const std::string stamp = "20250301_093000_";
  // A file name may have 255 bytes and the stamp with its underscore takes 16. With ".png" that
  // leaves 255 - 16 - 4 = 235 letters, so the cut falls before the extension. In the last case the
  // part after the dot is itself too long to keep, so the name is cut at its end: 16 + 2 + 237 =
  // 255.
  const std::vector<Case> cases = {
      {std::string(400, 'a') + ".png", stamp + std::string(255 - 16 - 4, 'a') + ".png"},
      {cjk + ".jpeg", stamp + std::string(255 - 16 - 5, '_') + ".jpeg"},
      {std::string(400, 'b'), stamp + std::string(255 - 16, 'b')},
      {"x." + std::string(398, 'c'), stamp + "x." + std::string(255 - 18, 'c')},
  };
  for (const auto& c : cases) {
    auto r = save_image_attachment("aGVsbG8=", c.filename, kClock);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(fs::path(*r).filename().string(), c.name);
    EXPECT_EQ(read_text(*r), "hello");
  }
}

TEST(SaveImageAttachment, AFailedWriteLeavesTheEarlierFileWhole) {
  auto first = save_image_attachment("aGVsbG8=", "same.png", kClock);
  ASSERT_TRUE(first.has_value());
  const fs::path dir = fs::path(*first).parent_path();
  // A file may not grow past 50 bytes: the second, longer save cannot be written.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Lowering the soft limit alone lets the process raise it again afterwards. SIGXFSZ is ignored
  // because its default action would end the process; the write then fails with an error instead.
  rlimit small = old;
  small.rlim_cur = 50;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 136 symbols make 136 / 4 * 3 = 102 bytes. The limit is restored before the first assertion,
  // since a failing ASSERT leaves the test at once and would keep the limit for whatever runs
  // next.
  auto second = save_image_attachment(std::string(136, 'A'), "same.png", kClock); // 102 bytes
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "写 " + *first + ": File too large (os error 27)");
  EXPECT_EQ(read_text(*first), "hello");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // One name in the folder means that the failed save left no partial file beside the earlier one.
  EXPECT_EQ(names, std::vector<std::string>{"20250301_093000_same.png"});
}

TEST(ReadProjectIndex, ChecksTheFolderAndStripsOnRequest) {
  const std::string page = "<html><head></head><body>hi</body></html>";
  fs::path g = make_work("game", page);
  ASSERT_TRUE(inject_kv_shim(g, paths()).has_value());
  const std::string rootc = canon(root()).string();
  // The path is resolved on disk, not by its text: ".." after a folder that does not exist is an
  // error, though the text alone would reduce to "game".
  auto r = read_project_index((root() / "other" / ".." / "game").string(), paths());
  ASSERT_FALSE(r.has_value()); // "other" does not exist, so realpath fails
  fs::create_directories(root() / "other");
  r = read_project_index((root() / "other" / ".." / "game").string(), paths());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_NE(r->find(std::string(kShimMarker)), std::string::npos);
  auto clean = read_project_index_clean(g.string(), paths());
  ASSERT_TRUE(clean.has_value());
  // Stripping takes out what was injected but leaves two line breaks in the head, so the result is
  // not byte for byte the original page.
  EXPECT_EQ(*clean, "<html><head>\n\n</head><body>hi</body></html>");

  const fs::path home = pebblix::test::current_home().home();
  auto out = read_project_index(home.string(), paths());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(),
            "project_dir 越界: " + canon(home).string() + " 不在 " + rootc + " 下");
  auto none = read_project_index((root() / "other").string(), paths());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "找不到 index.html: " + rootc + "/other/index.html");
  auto missing = read_project_index((root() / "nope").string(), paths());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "project_dir 不存在或无法解析: No such file or directory (os error 2)");
}

// One text, so a bound: past it both reads answer one clear error (the page still opens).
TEST(ReadProjectIndex, APagePastTheBoundIsOneClearError) {
  // The bound is inclusive: 8 * 1024 * 1024 = 8388608 bytes are read, one more is refused. The
  // error text spells out both numbers, so it must change with the constant.
  fs::path g = make_work("huge", std::string(kMaxWorkPageBytes, 'h'));
  auto at_bound = read_project_index(g.string(), paths());
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(at_bound->size(), kMaxWorkPageBytes);
  write_text(g / "index.html", std::string(kMaxWorkPageBytes + 1, 'h'));
  const std::string text = "读 index.html 失败: 页面有 8388609 bytes, 超过 8388608 bytes 的上限";
  for (auto read : {&read_project_index, &read_project_index_clean}) {
    auto r = read(g.string(), paths());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST(ProjectHasRecentIndex, SizeTimeAndValidation) {
  fs::path g = make_work("g", std::string(32, 'x'));
  // 1000 s and 500,000,000 ns are 1,000,500 ms. A page changed exactly at the asked time counts as
  // recent; one millisecond later it does not.
  set_mtime(g / "index.html", 1000, 500'000'000);
  EXPECT_EQ(project_has_recent_index(g.string(), 1'000'500, paths()), true);
  EXPECT_EQ(project_has_recent_index(g.string(), 1'000'501, paths()), false);
  // Asking from time 0 rules out age as the reason: 31 bytes is one short of the 32 accepted
  // above. A missing page is also a plain false, while a folder outside the root is an error.
  write_text(g / "index.html", std::string(31, 'x'));
  EXPECT_EQ(project_has_recent_index(g.string(), 0, paths()), false);
  fs::remove(g / "index.html");
  EXPECT_EQ(project_has_recent_index(g.string(), 0, paths()), false);
  auto out = project_has_recent_index(pebblix::test::current_home().home().string(), 0, paths());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "project_dir 不在 pebblix 根下");
}

TEST(RevealInFolder, ParentFolderReachesTheOpenerAsOneArgument) {
  // No session bus: the fallback opener runs, a stand-in on PATH that records its argv.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  const fs::path bin = pebblix::test::current_home().root() / "bin";
  const fs::path record = pebblix::test::current_home().root() / "argv.txt";
  // The script writes to a ".part" file and then renames it, so the wait below cannot see a
  // half-written record. Brackets around each argument show where it begins and ends.
  write_text(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" +
                                   record.string() + ".part\"\nmv \"" + record.string() +
                                   ".part\" \"" + record.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

  // The space, the quote and the dash would split or change the argument if the path went through
  // a shell.
  const fs::path dir = pebblix::test::current_home().home() / "-rf \"x y";
  fs::create_directories(dir);
  ASSERT_TRUE(reveal_in_folder((dir / "file.png").string()).has_value());
  // The opener may still be running when the call returns, so the record is awaited for up to 500
  // * 10 ms = 5 seconds.
  for (int i = 0; i < 500 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(record), "[" + dir.string() + "]\n");

  // A bare name has no parent folder to open, and this one would read as an option; it must end in
  // an error.
  auto rel = reveal_in_folder("-rf");
  ASSERT_FALSE(rel.has_value());
  EXPECT_TRUE(rel.error().text().starts_with("打开资源管理器失败: "));
}

} // namespace
} // namespace pebblix::works
