// Path and name arguments that try to make a command act elsewhere, and work files that are links,
// FIFOs or oddly named folders: through the dispatcher, on real files in the test's home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app_fixture.hpp"
#include "app/main_thread.hpp"
#include "support/temp_home.hpp"
#include "works/kv_shim.hpp"
#include "works/kv_stores.hpp"

namespace pebblix::app {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using pebblix::test::call;
using pebblix::test::read_text;
using pebblix::test::write_text;

// Sets up one complete work, the victim, with page, title and store, inside the root. The tests
// aim commands and links at or around it and then compare its files with the known contents.
struct HostilePaths : pebblix::test::CommandsTest {
  fs::path home = pebblix::test::current_home().home();
  fs::path victim = root / "victim";

  void SetUp() override {
    write_text(victim / "index.html", "<html>victim page</html>");
    write_text(victim / ".title", "victim title");
    write_text(victim / ".pebblix-kv.json", R"({"k":"v"})");
  }
  // Covers the three files that SetUp wrote, so a change to the page, the title or the store shows
  // up.
  void expect_victim_untouched() {
    EXPECT_EQ(read_text(victim / "index.html"), "<html>victim page</html>");
    EXPECT_EQ(read_text(victim / ".title"), "victim title");
    EXPECT_EQ(read_text(victim / ".pebblix-kv.json"), R"({"k":"v"})");
  }
};

TEST_F(HostilePaths, ANulOrATrailingDotComponentIsRefusedAndNothingIsTouched) {
  // The s suffix keeps the NUL in the string. Passed on as a C string, the path would end at the
  // NUL and name the victim itself, which is why it must be refused before it reaches the file
  // system.
  const std::string nul_dir = (victim.string() + "\0-x"s);
  const std::string nul_file = nul_dir + "/index.html";
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Each row gives a command, its arguments and the exact refusal. The message names the argument
  // at fault: path, project_dir, name or filename.
  const std::vector<Case> cases = {
      {"delete_work", {{"workId", -1}, {"path", nul_file}}, "path 含 NUL 字符"},
      {"set_work_title", {{"path", nul_file}, {"title", "t"}}, "path 含 NUL 字符"},
      {"kid_kv_set",
       {{"projectDir", nul_dir}, {"key", "k"}, {"value", "x"}},
       "project_dir 含 NUL 字符"},
      {"kid_kv_del", {{"projectDir", nul_dir}, {"key", "k"}}, "project_dir 含 NUL 字符"},
      {"kid_kv_clear", {{"projectDir", nul_dir}}, "project_dir 含 NUL 字符"},
      {"read_project_index", {{"projectDir", nul_dir}}, "project_dir 含 NUL 字符"},
      {"read_project_index_clean", {{"projectDir", nul_dir}}, "project_dir 含 NUL 字符"},
      {"project_has_recent_index",
       {{"projectDir", nul_dir}, {"sinceMs", 0}},
       "project_dir 含 NUL 字符"},
      {"make_share_card", {{"projectDir", nul_dir}, {"title", "t"}}, "project_dir 含 NUL 字符"},
      {"create_instant_project",
       {{"name", "a\0b"s}, {"html", "<html></html>"}},
       "name 含 NUL 字符"},
      {"save_image_attachment",
       {{"dataBase64", "AAAA"}, {"filename", "a\0.png"s}},
       "filename 含 NUL 字符"},
      // The parent of ".." and "." is the victim itself.
      {"delete_work",
       {{"workId", -1}, {"path", (victim / "..").string()}},
       "path 不能以 . 或 .. 结尾"},
      {"delete_work",
       {{"workId", -1}, {"path", (victim / ".").string() + "/"}},
       "path 不能以 . 或 .. 结尾"},
      {"set_work_title",
       {{"path", (victim / ".").string()}, {"title", "t"}},
       "path 不能以 . 或 .. 结尾"},
  };
  for (const auto& c : cases) {
    // With the replace handler, dump does not throw on bytes that are not UTF-8, so the trace
    // cannot break the test.
    SCOPED_TRACE(c.command + " " + c.args.dump(-1, ' ', false, Json::error_handler_t::replace));
    auto r = call(d, c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json({{"DbOp", c.error}}));
    // Checked after each command, so a row that does damage is named by its trace.
    expect_victim_untouched();
  }
  // The victim is still the one entry in the root, so the refused create_instant_project left no
  // folder behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// Reads resolve a last "." or "..", inside the root like any other component; the commands that
// delete or write keep refusing it (above).
TEST_F(HostilePaths, ReadsResolveALastDotOrDotDotInsideTheRoot) {
  // "sub/.." can be resolved by the file system only if sub exists.
  fs::create_directories(victim / "sub");
  // Two levels deep on purpose. The link escape points to deep, so "escape/.." is home/elsewhere
  // on disk, while cutting the text would give the root. The page with SECRET lies where the real
  // resolution leads.
  const fs::path elsewhere = home / "elsewhere" / "deep";
  fs::create_directories(elsewhere);
  write_text(home / "elsewhere" / "index.html", "<html>SECRET</html>");
  fs::create_symlink(elsewhere, root / "escape");
  // The errors quote resolved paths, so the expected texts have to be built from canonical ones.
  const std::string canon_root = fs::canonical(root).string();
  const std::string not_in = " 不在 " + canon_root + " 下";
  const Json victim_page = "<html>victim page</html>";
  struct Case {
    fs::path dir;
    bool ok;
    Json value;
  };
  // "victim/.." is the root itself: it passes the bounds check and then fails for want of an
  // index.html. The last two rows resolve to places outside the root and are refused as out of
  // bounds.
  const std::vector<Case> cases = {
      {victim / ".", true, victim_page},
      {fs::path(victim.string() + "/./"), true, victim_page},
      {victim / "sub" / "..", true, victim_page},
      {victim / "..", false, Json({{"DbOp", "找不到 index.html: " + canon_root + "/index.html"}})},
      {root / "..", false,
       Json({{"DbOp", "project_dir 越界: " + fs::canonical(home).string() + not_in}})},
      {root / "escape" / "..", false,
       Json(
           {{"DbOp", "project_dir 越界: " + fs::canonical(home / "elsewhere").string() + not_in}})},
  };
  for (const auto& c : cases) {
    // The two commands must agree on which folders they accept and on the page they return.
    for (const char* command : {"read_project_index", "read_project_index_clean"}) {
      SCOPED_TRACE(std::string(command) + " " + c.dir.string());
      auto r = call(d, command, {{"projectDir", c.dir.string()}});
      EXPECT_EQ(r.ok, c.ok);
      EXPECT_EQ(r.value, c.value);
    }
    // The card passes the same checks; without a window it stops at the screenshot.
    auto card = call(d, "make_share_card", {{"projectDir", c.dir.string()}, {"title", "t"}});
    EXPECT_FALSE(card.ok);
    // A folder that passes the checks gets as far as the missing window; a refused one must give
    // the same error as the reading commands.
    EXPECT_EQ(card.value, c.ok ? Json({{"DbOp", "chrome 拍项目截图失败: 没有窗口"}}) : c.value)
        << c.dir;
  }
  expect_victim_untouched();
}

TEST_F(HostilePaths, WorkFilesThatLinkOutOfTheRootReadAsMissing) {
  // SECRET marks the contents from outside the root, so searching an answer for that word shows
  // whether something leaked.
  write_text(home / "secret.html", "<html>SECRET page</html>");
  write_text(home / "secret.txt", "SECRET title");
  write_text(home / "secret.json", R"({"SECRET":"kv"})");
  const fs::path w = root / "w";
  fs::create_directories(w);
  fs::create_symlink(home / "secret.html", w / "index.html");
  fs::create_symlink(home / "secret.txt", w / ".title");
  fs::create_symlink(home / "secret.json", w / ".pebblix-kv.json");

  auto index = call(d, "read_project_index", {{"projectDir", w.string()}});
  EXPECT_FALSE(index.ok);
  // The error is the one for an absent page, so the answer does not tell that a link was there.
  EXPECT_EQ(index.value,
            Json({{"DbOp", "找不到 index.html: " + (fs::canonical(w) / "index.html").string()}}));
  auto card = call(d, "make_share_card", {{"projectDir", w.string()}, {"title", "t"}});
  EXPECT_FALSE(card.ok);
  EXPECT_EQ(card.value,
            Json({{"DbOp", "找不到 index.html: " + (fs::canonical(w) / "index.html").string()}}));
  // A since of 0 would admit a page of nearly any date, so false means the page was not seen. This
  // command answers with false where the readers give an error.
  auto recent = call(d, "project_has_recent_index", {{"projectDir", w.string()}, {"sinceMs", 0}});
  EXPECT_TRUE(recent.ok);
  EXPECT_EQ(recent.value, false);

  // The local variable hides the namespace name, yet works:: below still finds the namespace,
  // because a name before :: is looked up without regard to variables.
  auto works = call(d, "load_works", Json::object());
  ASSERT_TRUE(works.ok);
  EXPECT_EQ(works.value.dump().find("SECRET"), std::string::npos) << works.value.dump();

  // The work's own store, seeded into its page and read by the kv commands, is empty.
  EXPECT_EQ(works::read_kv_store(w, pebblix::test::current_home().paths()), Json::object());
  // Serving a page puts the work's store into it, which would be a second way for the linked JSON
  // to get out.
  EXPECT_EQ(works::serve_work_page({w}, "<html><head></head></html>",
                                   pebblix::test::current_home().paths())
                .find("SECRET"),
            std::string::npos);
  // The value is held in memory until write_all below, so the files can be compared only after
  // that call.
  ASSERT_TRUE(call(d, "kid_kv_set", {{"projectDir", w.string()}, {"key", "a"}, {"value", "b"}}).ok);
  works::held_kv_stores().write_all(); // as the way out does
  EXPECT_EQ(read_text(home / "secret.json"), R"({"SECRET":"kv"})");
  // The save put a file of the work's own in place of the link. It holds the new key alone,
  // because nothing from the linked store had been taken in.
  EXPECT_EQ(read_text(w / ".pebblix-kv.json"), R"({"a":"b"})");
}

// A hard link has no name that tells where its file is: a work file with a second link, to a
// file of the home or to another work's, is missing to every reader; a copy is a file of its own.
TEST_F(HostilePaths, WorkFilesWithASecondHardLinkReadAsMissingAndACopyStillOpens) {
  write_text(home / "secret.html", "<html>SECRET page</html>");
  write_text(home / "secret.txt", "SECRET title");
  write_text(home / "secret.json", R"({"SECRET":"kv"})");
  const fs::path w = root / "w";
  fs::create_directories(w);
  // Resolving the path is no help here: the name lies in the root, and what gives the file away is
  // its link count of 2.
  fs::create_hard_link(home / "secret.html", w / "index.html");
  fs::create_hard_link(home / "secret.txt", w / ".title");
  fs::create_hard_link(home / "secret.json", w / ".pebblix-kv.json");
  const fs::path inside = root / "inside";
  fs::create_directories(inside);
  // Both names are inside the root this time. The link also gives the victim's own store a second
  // name, so that store reads as empty further down.
  fs::create_hard_link(victim / ".pebblix-kv.json", inside / ".pebblix-kv.json");
  // Copying creates new files with one link each, so the copy is readable although the store it
  // came from has two names.
  fs::copy(victim, root / "copied", fs::copy_options::recursive);

  const std::string missing = "找不到 index.html: " + (fs::canonical(w) / "index.html").string();
  // Both page readers treat the page with two names as absent, with the same text as for a missing
  // file.
  for (const char* command : {"read_project_index", "read_project_index_clean"}) {
    auto index = call(d, command, {{"projectDir", w.string()}});
    EXPECT_FALSE(index.ok) << command;
    EXPECT_EQ(index.value, Json({{"DbOp", missing}})) << command;
  }
  auto card = call(d, "make_share_card", {{"projectDir", w.string()}, {"title", "t"}});
  EXPECT_FALSE(card.ok);
  EXPECT_EQ(card.value, Json({{"DbOp", missing}}));
  auto works = call(d, "load_works", Json::object());
  ASSERT_TRUE(works.ok);
  EXPECT_EQ(works.value.dump().find("SECRET"), std::string::npos) << works.value.dump();
  const auto& paths = pebblix::test::current_home().paths();
  EXPECT_EQ(works::read_kv_store(w, paths), Json::object());
  // Another work's store must not show through either, even though it lies inside the root.
  EXPECT_EQ(works::read_kv_store(inside, paths), Json::object());
  EXPECT_EQ(works::serve_work_page(works::ServedAs{w}, "<html><head></head></html>", paths)
                .find("SECRET"),
            std::string::npos);
  // A save replaces the link; the file it shared stays as it was.
  ASSERT_TRUE(call(d, "kid_kv_set", {{"projectDir", w.string()}, {"key", "a"}, {"value", "b"}}).ok);
  works::held_kv_stores().write_all(); // as the way out does
  // The home file keeps its contents because the save replaced the name in the work and did not
  // write into the shared file.
  EXPECT_EQ(read_text(home / "secret.json"), R"({"SECRET":"kv"})");
  EXPECT_EQ(read_text(w / ".pebblix-kv.json"), R"({"a":"b"})");

  // The victim's own files now have two names too (nothing tells which is the real one); its
  // copy opens with its page, title and store.
  auto copied = call(d, "read_project_index", {{"projectDir", (root / "copied").string()}});
  ASSERT_TRUE(copied.ok) << copied.value.dump();
  EXPECT_EQ(copied.value, "<html>victim page</html>");
  EXPECT_EQ(works::read_kv_store(root / "copied", paths), Json({{"k", "v"}}));
  // The victim loses the use of its store as long as the second name exists; the copy above still
  // has the data.
  EXPECT_EQ(works::read_kv_store(victim, paths), Json::object());
  // The list was taken after the copy was made. The victim's title file has a single name, so its
  // title is still shown.
  EXPECT_NE(works.value.dump().find("victim title"), std::string::npos) << works.value.dump();
}

TEST_F(HostilePaths, LinksThatStayInsideTheRootKeepWorkingAndAFifoNeverBlocks) {
  const fs::path w = root / "w";
  fs::create_directories(w);
  // A relative target is resolved from the folder holding the link, so this leads to the victim's
  // page. The title link below uses an absolute path; both forms end inside the root.
  fs::create_symlink("../victim/index.html", w / "index.html");
  fs::create_symlink(victim / ".title", w / ".title");
  auto index = call(d, "read_project_index", {{"projectDir", w.string()}});
  ASSERT_TRUE(index.ok) << index.value.dump();
  EXPECT_EQ(index.value, "<html>victim page</html>");

  const fs::path f = root / "fifo";
  fs::create_directories(f);
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader that
  // opened one in the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((f / "index.html").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((f / ".title").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((f / ".pebblix-kv.json").c_str(), 0600), 0);
  auto works = call(d, "load_works", Json::object());
  ASSERT_TRUE(works.ok) << works.value.dump();
  std::vector<std::string> titles;
  for (const auto& x : works.value)
    titles.push_back(x["title"]);
  // One from the victim and one from w, which reads the same title through its link.
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "victim title"), 2) << works.value.dump();
  // Asking for the page directly must come back with an error and not wait on the FIFO.
  auto fifo_index = call(d, "read_project_index", {{"projectDir", f.string()}});
  EXPECT_FALSE(fifo_index.ok);
  EXPECT_EQ(works::read_kv_store(f, pebblix::test::current_home().paths()), Json::object());
}

TEST_F(HostilePaths, AFolderNameThatIsNotUtf8LeavesTheListWhole) {
  // The bytes ff and fe cannot occur in UTF-8, and JSON text has to be UTF-8, so a single such
  // name could make the whole answer fail to serialize.
  write_text(root / "bad\xff\xfe" / "index.html", "<html></html>");
  auto works = call(d, "load_works", Json::object());
  ASSERT_TRUE(works.ok) << works.value.dump();
  // The oddly named folder is left out although it has a page, and the victim is still listed.
  ASSERT_EQ(works.value.size(), 1u);
  EXPECT_EQ(works.value[0]["title"], "victim title");
  EXPECT_EQ(works.value[0]["path"], (root / "victim" / "index.html").string());
}

TEST_F(HostilePaths, LongTitlesSaveToTheDesktop) {
  // The request is stored first and the reply second, so the work to save has the id 2.
  store_exchange("make it", "<html>w</html>");
  std::string cjk;
  // The character takes 3 bytes in UTF-8, so 80 of them make 240 bytes: short in characters but
  // close to the limit, which counts bytes.
  for (int i = 0; i < 80; ++i)
    cjk += "游";
  // A file name may have 255 bytes on common file systems. The title of 255 letters fills that
  // alone and leaves no room for an extension, so it has to be shortened.
  for (const std::string& title : {std::string(230, 'a'), std::string(255, 'b'), cjk}) {
    SCOPED_TRACE(title.size());
    auto saved = call(d, "save_to_desktop", {{"workId", 2}, {"title", title}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    const fs::path file = saved.value.get<std::string>();
    EXPECT_LE(file.filename().string().size(), 255u);
    // 60 bytes are 20 whole characters of the last title, so the comparison does not end inside a
    // character.
    EXPECT_TRUE(file.filename().string().starts_with(title.substr(0, 60)));
    // The stored page had no head. The saved one has a closing head tag before its body, so the
    // export added to the page while keeping its content.
    EXPECT_NE(read_text(file).find("</head>w</html>"), std::string::npos);
  }
}

} // namespace
} // namespace pebblix::app
