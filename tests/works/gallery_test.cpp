/*
 * Checks the gallery's work on real files in a test home: pins, the list of works, the marks on
 * stuck works, titles and deletion. A work is a folder below the root with an index.html, and its
 * id is its time in seconds, negated, so a folder dated 1000 is -1000. Pins refer to works by that
 * id, stuck marks by the canonical folder path. load_works joins both with what it finds on disk,
 * and deleting a work has to clean up both. StuckWorks holds its marks in memory after reading
 * them, so the tests build it anew to see what reached the file.
 */
#include "works/current_project.hpp"
#include "works/gallery.hpp"
#include "works/stuck_works.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/temp_home.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::read_text;
using pebblix::test::write_text;

fs::path pins_file() {
  return pebblix::test::current_home().data_dir() / "pins.json";
}

// toggle_pin returns the new state, true for pinned. Pinning again appends: [-5, 42] loses -5 and
// then gets it back at the end, giving [42, -5].
TEST(Pins, FileBytesAndToggleOrder) {
  EXPECT_EQ(pins_text(PinsFile{}), "{\n  \"pinned_ids\": []\n}");
  ASSERT_EQ(toggle_pin(-5, paths()), true);
  ASSERT_EQ(toggle_pin(42, paths()), true);
  EXPECT_EQ(read_text(pins_file()), "{\n  \"pinned_ids\": [\n    -5,\n    42\n  ]\n}");
  ASSERT_EQ(toggle_pin(-5, paths()), false);
  ASSERT_EQ(toggle_pin(-5, paths()), true);
  EXPECT_EQ(load_pins(paths()).pinned_ids, (std::vector<int64_t>{42, -5}));
  unpin(42, paths());
  EXPECT_EQ(read_text(pins_file()), "{\n  \"pinned_ids\": [\n    -5\n  ]\n}");
}

TEST(Pins, UnreadableFilesAreNoPins) {
  fs::create_directories(pins_file().parent_path());
  // Not JSON, not an object, no such key, and a value that is no list: each reads as an empty set
  // of pins without an error.
  for (const char* bad : {"nope", "[]", "{\"other\": 1}", "{\"pinned_ids\": \"x\"}"}) {
    write_text(pins_file(), bad);
    EXPECT_TRUE(load_pins(paths()).pinned_ids.empty()) << bad;
  }
  // Unknown keys do not spoil the file, and the order in the file is kept, not sorted.
  write_text(pins_file(), R"({"pinned_ids":[3,1],"extra":true})");
  EXPECT_EQ(load_pins(paths()).pinned_ids, (std::vector<int64_t>{3, 1}));
}

// A file past a bound reads as no pins, but a toggle must fail instead of saving, because saving
// from that empty set would wipe the pins the file holds.
TEST(Pins, AFilePastItsSizeOrDepthBoundIsKeptAndNotRewritten) {
  const std::string head = "{\"pinned_ids\": [-1000, ";
  struct Row {
    const char* what;
    // Both rows write the same file, so the writing is put off until the row's turn.
    std::function<void()> write;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"size", [&] { pebblix::test::write_oversized(pins_file(), head, kMaxPinsFileBytes + 1); },
       "保存 pins 失败: pins.json 超过 1048576 bytes 的上限"},
      {"depth",
       [&] {
         // 300 levels of nesting lie past the bound of 256.
         write_text(pins_file(), R"({"pinned_ids": )" + pebblix::test::nested_json(300) + "}");
       },
       "保存 pins 失败: pins.json nested deeper than 256 levels"},
  };
  fs::path w = make_work("w");
  // Gives the work the id -1000, the first id in the oversized file. Had the start of that file
  // been used, the work would show as pinned.
  set_mtime(w, 1000);
  StuckWorks stuck(paths());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.write();
    const std::string before = read_text(pins_file());
    auto works = load_works(paths(), stuck);
    ASSERT_EQ(works.size(), 1u);
    EXPECT_FALSE(works[0].pinned);
    auto toggled = toggle_pin(-1000, paths());
    ASSERT_FALSE(toggled);
    EXPECT_EQ(toggled.error().text(), row.error);
    // unpin reports nothing here, so the unchanged bytes below are the proof that it left the file
    // alone.
    unpin(-1000, paths());
    EXPECT_TRUE(read_text(pins_file()) == before); // whole, not printed: 1 MiB
  }
}

// The expected order is old (pinned, though the oldest), fresh (3000), mid (2000).
TEST(LoadWorks, PinnedFirstNewestFirstTitlesAndPaths) {
  StuckWorks stuck(paths());
  EXPECT_TRUE(load_works(paths(), stuck).empty());
  fs::path old = make_work("20240101_old-game");
  fs::path mid = make_work("20240102_mid");
  fs::path fresh = make_work("20240103_fresh");
  // A folder without index.html and a loose file in the root are not works; the count of 3 below
  // shows both are skipped.
  fs::create_directories(root() / "no-index");
  write_text(root() / "loose.txt", "x");
  // On loading, runs of blanks and line breaks shrink to one space and the ends are trimmed.
  write_text(mid / ".title", "  two\nlines   and\t\tspaces ");
  write_text(fresh / ".title", std::string(40, 't'));
  // The times are set after the files are written, since creating a file in a folder changes that
  // folder's time.
  set_mtime(old, 1000);
  set_mtime(mid, 2000);
  set_mtime(fresh, 3000);
  ASSERT_TRUE(toggle_pin(-1000, paths()).has_value());

  auto works = load_works(paths(), stuck);
  ASSERT_EQ(works.size(), 3u);
  EXPECT_EQ(works[0].id, -1000);
  EXPECT_TRUE(works[0].pinned);
  // Without a .title the name comes from the folder: the date prefix goes and the hyphen becomes a
  // space.
  EXPECT_EQ(works[0].title, "old game");
  // 40 letters are cut to 32 plus an ellipsis.
  EXPECT_EQ(works[1].title, std::string(32, 't') + "…");
  EXPECT_EQ(works[2].title, "two lines and spaces");
  EXPECT_EQ(works[2].created_at, 2000);
  EXPECT_EQ(to_json(works[0]).dump(),
            R"({"id":-1000,"title":"old game","created_at":1000,"html":"","path":")" +
                (root() / "20240101_old-game" / "index.html").string() +
                R"(","pinned":true,"stuck":false})");
}

// Ids have a resolution of one second, so both works are -500 and a single pin marks the two of
// them.
TEST(LoadWorks, SameSecondSharesAnIdAndPin) {
  fs::path a = make_work("a");
  fs::path b = make_work("b");
  set_mtime(a, 500);
  set_mtime(b, 500);
  ASSERT_TRUE(toggle_pin(-500, paths()).has_value());
  StuckWorks stuck(paths());
  auto works = load_works(paths(), stuck);
  ASSERT_EQ(works.size(), 2u);
  EXPECT_TRUE(works[0].pinned && works[1].pinned);
}

// The marks as the program holds them.
class StuckWorksTest : public ::testing::Test {
protected:
  StuckWorks& stuck() { return *program_; }
  // As the next start: the marks read anew from the file.
  void restart() { program_.emplace(paths()); }

private:
  // Built with the fixture, before the test body runs. A test that changes the file by hand needs
  // restart() for the change to be read.
  std::optional<StuckWorks> program_{std::in_place, paths()};
};

// The watchdog's mark keeps a work off the stage until a turn writes its page anew; the gallery
// still lists it, flagged.
TEST_F(StuckWorksTest, MarkListsAndClearsOnlyOnANewerPage) {
  fs::path spin = make_work("spin");
  fs::path calm = make_work("calm");
  fs::create_directories(spin / "level");
  pebblix::test::write_text(spin / "level" / "two.html", "x");
  // The page is older than the mark at 2000 set below, so the mark has a reason to stay.
  set_mtime(spin / "index.html", 1000);

  // A page deep inside a work belongs to the folder directly below the root, and ".." is resolved
  // before that folder is chosen. Pages lying in the root itself or outside it belong to no work.
  EXPECT_EQ(work_folder_of_page(spin / "level" / "two.html", paths()), canon(spin));
  EXPECT_EQ(work_folder_of_page(root() / "spin" / ".." / "calm" / "index.html", paths()),
            canon(calm));
  pebblix::test::write_text(root() / "loose.html", "x");
  EXPECT_EQ(work_folder_of_page(root() / "loose.html", paths()), std::nullopt);
  EXPECT_EQ(work_folder_of_page(pebblix::test::current_home().home() / "x.html", paths()),
            std::nullopt);

  const platform::TimePoint at{std::chrono::seconds(2000)};
  ASSERT_TRUE(stuck().mark(canon(spin), at).has_value());
  ASSERT_TRUE(stuck().mark(canon(spin), at).has_value()); // once only
  auto marks = stuck().marks().marks;
  ASSERT_EQ(marks.size(), 1u);
  // 2000 seconds are kept as 2000000 milliseconds.
  EXPECT_EQ(marks[0].at_ms, 2000000);
  const fs::path file = pebblix::test::current_home().data_dir() / "stuck_works.json";
  EXPECT_EQ(read_text(file), "{\n  \"stuck\": [\n    {\n      \"folder\": \"" +
                                 canon(spin).string() +
                                 "\",\n      \"at\": 2000000\n    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the marks name the child's works: for them alone";
  for (const Work& w : load_works(paths(), stuck()))
    EXPECT_EQ(w.stuck, w.title == "spin") << w.title;

  // A turn on another work, or one that left the page as it was, keeps the mark.
  stuck().clear_if_rewritten(calm);
  // The page dates from 1000 and the mark from 2000, so nothing was rewritten since.
  stuck().clear_if_rewritten(spin);
  EXPECT_EQ(stuck().marks().marks.size(), 1u);
  // One second past the mark counts as a rewrite.
  set_mtime(spin / "index.html", 2001);
  // The mark was made under the canonical path; clearing also accepts the plain one.
  stuck().clear_if_rewritten(root() / "spin");
  EXPECT_TRUE(stuck().marks().marks.empty());
  for (const Work& w : load_works(paths(), stuck()))
    EXPECT_FALSE(w.stuck) << w.title;

  // Entries of another form are skipped; the file is used as it is.
  pebblix::test::write_text(file, R"({"stuck":[{"folder":1,"at":2}]})");
  // The JSON has the right outer form, so the file stays in place with its one bad entry ignored,
  // unlike the files set aside in the next test.
  restart();
  EXPECT_TRUE(stuck().marks().marks.empty());
  EXPECT_EQ(read_text(file), R"({"stuck":[{"folder":1,"at":2}]})");
  // Three marks past the limit push out the three oldest, w0 to w2, so w3 becomes the first. The
  // folders do not exist; a mark does not need them.
  for (size_t i = 0; i < kMaxStuckMarks + 3; ++i)
    ASSERT_TRUE(stuck().mark(root() / ("w" + std::to_string(i)), at).has_value());
  marks = stuck().marks().marks;
  ASSERT_EQ(marks.size(), kMaxStuckMarks);
  EXPECT_EQ(marks.front().folder, root() / "w3");
}

fs::path stuck_file() {
  return pebblix::test::current_home().data_dir() / "stuck_works.json";
}

// Lists what was moved out of the way. The data folder must exist, or the iterator throws. The
// order is whatever the directory gives, so comparing two results is sound just while there is one
// entry.
std::vector<fs::path> set_aside_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(stuck_file().parent_path()))
    if (e.path().filename().string().starts_with("stuck_works.json.broken-"))
      out.push_back(e.path());
  return out;
}

// A file that cannot be read as marks is set aside whole and written anew, so a mark holds; the
// file is read once, and what is read is bounded.
TEST_F(StuckWorksTest, AnUnusableFileIsSetAsideAndTheMarkHolds) {
  // Well-formed JSON that fails by its depth alone.
  const std::string deep = "{\"stuck\":" + std::string(300, '[') + std::string(300, ']') + "}";
  // The padding by itself fills the limit, so the text around it takes the file past it.
  const std::string big = R"({"stuck":[],"pad":")" + std::string(kMaxStuckWorksBytes, 'x') + "\"}";
  struct Row {
    const char* name;
    // Puts the unusable thing at the given path, which must be free: creating a link or a
    // directory over an existing file would fail.
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Row> rows = {
      {"not JSON", [](const fs::path& f) { write_text(f, "nope"); }},
      {"another form", [](const fs::path& f) { write_text(f, "[]"); }},
      {"too deep", [&](const fs::path& f) { write_text(f, deep); }},
      {"too large", [&](const fs::path& f) { write_text(f, big); }},
      {"a directory",
       [](const fs::path& f) {
         fs::create_directories(f / "inside");
         write_text(f / "inside" / "x", "kept");
       }},
      {"a link",
       [](const fs::path& f) {
         write_text(f.parent_path() / "elsewhere.json", R"({"stuck":[]})");
         fs::create_symlink("elsewhere.json", f);
       }},
  };
  fs::path spin = make_work("spin");
  make_work("calm");
  const platform::TimePoint at{std::chrono::seconds(2000)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(stuck_file().parent_path());
    // Clears the leftovers of the row before, so that exactly one set-aside entry can be expected
    // for this row.
    for (const auto& f : set_aside_files())
      fs::remove_all(f);
    // remove_all takes a directory with its contents, but of a link just the link.
    fs::remove_all(stuck_file());
    row.make(stuck_file());
    restart();
    for (const Work& w : load_works(paths(), stuck()))
      EXPECT_FALSE(w.stuck) << w.title;
    auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(stuck_file()), "{\n  \"stuck\": []\n}");
    // symlink_status does not follow links, so a link still standing at the name would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stuck_file())));

    ASSERT_TRUE(stuck().mark(canon(spin), at).has_value());
    for (const Work& w : load_works(paths(), stuck()))
      EXPECT_EQ(w.stuck, w.title == "spin") << w.title;
    restart();
    ASSERT_EQ(stuck().marks().marks.size(), 1u);
    // The second start finds a readable file and sets nothing more aside.
    EXPECT_EQ(set_aside_files(), aside);
  }
  // What was set aside is kept as it was: the last one, a link, as a link.
  EXPECT_TRUE(fs::is_symlink(set_aside_files().front()));
  EXPECT_EQ(read_text(set_aside_files().front()), R"({"stuck":[]})");

  // Read once: a change made to the file behind the program's back is not seen until a restart.
  write_text(stuck_file(), "nope");
  for (const Work& w : load_works(paths(), stuck()))
    EXPECT_EQ(w.stuck, w.title == "spin") << w.title;
  EXPECT_EQ(read_text(stuck_file()), "nope");

  // A directory put at the name meanwhile is set aside when the next mark is written.
  fs::remove(stuck_file());
  fs::create_directories(stuck_file() / "inside");
  ASSERT_TRUE(stuck().mark(canon(root()) / "calm", at).has_value());
  // The link from the last row and the directory put here just now.
  EXPECT_EQ(set_aside_files().size(), 2u);
  restart();
  // The write put down the marks held in memory, so the one on spin came back although its file
  // had been lost.
  EXPECT_EQ(stuck().marks().marks.size(), 2u);
}

// With nowhere to keep a mark, the mark holds in memory and every work counts as stuck, so
// nothing goes on the stage by itself; once a mark can be written, only the marked work is.
TEST_F(StuckWorksTest, WithNowhereToKeepAMarkNoWorkIsPutUpByItself) {
  fs::path spin = make_work("spin");
  make_work("calm");
  const fs::path data = stuck_file().parent_path();
  write_text(data, "a file where the data folder goes");
  // The fixture's StuckWorks was built before the data folder was blocked, so it has to be built
  // again to meet the obstacle.
  restart();
  for (const Work& w : load_works(paths(), stuck()))
    EXPECT_TRUE(w.stuck) << w.title;
  const platform::TimePoint at{std::chrono::seconds(2000)};
  // The failure is reported to the caller, while the works go on counting as stuck.
  EXPECT_FALSE(stuck().mark(canon(spin), at).has_value());
  for (const Work& w : load_works(paths(), stuck()))
    EXPECT_TRUE(w.stuck) << w.title;

  fs::remove(data);
  // The same object recovers without a restart: the first write that succeeds ends the state in
  // which each work counts as stuck.
  ASSERT_TRUE(stuck().mark(canon(spin), at).has_value());
  for (const Work& w : load_works(paths(), stuck()))
    EXPECT_EQ(w.stuck, w.title == "spin") << w.title;
  restart();
  EXPECT_EQ(stuck().marks().marks.size(), 1u);
}

// Deleting a work, or all of them, takes its mark along; a work left keeps its own.
TEST_F(StuckWorksTest, DeletedWorksLoseTheirMarks) {
  fs::path a = make_work("a");
  fs::path b = make_work("b");
  const platform::TimePoint at{std::chrono::seconds(2000)};
  ASSERT_TRUE(stuck().mark(canon(a), at).has_value());
  ASSERT_TRUE(stuck().mark(canon(b), at).has_value());
  ASSERT_TRUE(delete_work_folder(-1, (a / "index.html").string(), paths(), stuck()).has_value());
  // Reading anew shows that the mark was removed from the file and not just from memory.
  restart();
  auto marks = stuck().marks().marks;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].folder, canon(b));

  // A mark whose folder is not there must go as well when the root is cleared, along with the one
  // on b.
  ASSERT_TRUE(stuck().mark(canon(root()) / "elsewhere-gone", at).has_value());
  ASSERT_TRUE(clear_works_root(paths(), stuck()).has_value());
  restart();
  EXPECT_TRUE(stuck().marks().marks.empty());
}

TEST(SetWorkTitle, WritesRemovesAndRefusesTheRoot) {
  fs::path w = make_work("w");
  // The ends are trimmed and each break becomes a space, so \r\n leaves two. Saving does not
  // shrink inner blanks; loading does that.
  ASSERT_TRUE(set_work_title((w / "index.html").string(), "  My\r\nGame  ", paths()).has_value());
  EXPECT_EQ(read_text(w / ".title"), "My  Game");
  // A title that is blank after trimming removes the file, which brings back the name taken from
  // the folder.
  ASSERT_TRUE(set_work_title((w / "index.html").string(), " \n ", paths()).has_value());
  EXPECT_FALSE(fs::exists(w / ".title"));

  const std::string rootc = canon(root()).string();
  // The folder acted on is the parent of the path, here the root itself, and the root is not a
  // work.
  auto at_root = set_work_title((root() / "index.html").string(), "x", paths());
  ASSERT_FALSE(at_root.has_value());
  EXPECT_EQ(at_root.error().text(), "作品目录越界: " + rootc + " 不在 " + rootc + " 下");

  auto missing = set_work_title((root() / "gone" / "index.html").string(), "x", paths());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "作品目录不存在或无法解析: No such file or directory (os error 2)");
  // A bare file name has no parent folder to act on.
  auto no_parent = set_work_title("index.html", "x", paths());
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().text(), "path 无父目录: index.html");
  // A nested folder of a work is acted on itself.
  fs::create_directories(w / "sub");
  // The file f does not exist; its parent folder is what gets resolved.
  ASSERT_TRUE(set_work_title((w / "sub" / "f").string(), "nested", paths()).has_value());
  EXPECT_EQ(read_text(w / "sub" / ".title"), "nested");
}

TEST(DeleteWorkFolder, RemovesTheWorkButNeverFollowsALinkOut) {
  const fs::path outside = pebblix::test::current_home().home() / "precious";
  write_text(outside / "keep.txt", "keep");
  fs::path w = make_work("w");
  fs::create_symlink(outside, w / "link");
  // The folder lies in the root by name but resolves to a place outside it, and the check goes by
  // the resolved place.
  fs::create_symlink(outside, root() / "link-work");
  ASSERT_TRUE(toggle_pin(-7, paths()).has_value());
  StuckWorks stuck(paths());

  auto via_link =
      delete_work_folder(-7, (root() / "link-work" / "keep.txt").string(), paths(), stuck);
  ASSERT_FALSE(via_link.has_value());
  EXPECT_TRUE(via_link.error().text().starts_with("作品目录越界: ")) << via_link.error().text();

  // Deleting the work removes the link inside it, not what the link points to. The pin dropped is
  // the one for the id passed in, -7.
  ASSERT_TRUE(delete_work_folder(-7, (w / "index.html").string(), paths(), stuck).has_value());
  EXPECT_FALSE(fs::exists(w));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  EXPECT_TRUE(load_pins(paths()).pinned_ids.empty());

  // A negative id stands for a folder on disk, which cannot be found without its path.
  auto no_path = delete_work_folder(-5, std::nullopt, paths(), stuck);
  ASSERT_FALSE(no_path.has_value());
  EXPECT_EQ(no_path.error().text(), "delete_work: 新作品 id=-5 缺少 path");
}

// \r\n counts as two breaks, so the text keeps its length.
TEST(FlattenLineBreaks, EachBreakIsOneSpace) {
  EXPECT_EQ(flatten_line_breaks("a\r\nb\nc\rd"), "a  b c d");
}

} // namespace
} // namespace pebblix::works
