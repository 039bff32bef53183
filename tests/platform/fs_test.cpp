/*
 * Exercises the file functions on a real file system, mostly under the temporary home: atomic and
 * create-only writes, bounded reads and appends, opens that do not follow links where they must
 * not, identities, listings and temporary names. The tests plant files, folders, links or FIFOs,
 * make the call, and compare the error code as well as what is left on disk, because a refused
 * write must also keep the old content and leave no temporary. In the tables an error of 0 stands
 * for success.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "support/temp_home.hpp"

namespace pebblix::platform {
namespace {
namespace fs = std::filesystem;

TEST(UniqueTmpPath, NamesASiblingAfterTheTarget) {
  fs::path target = "/data/dir/memory.md";
  fs::path p = unique_tmp_path(target);
  EXPECT_EQ(p.parent_path(), "/data/dir");
  std::string name = p.filename().string();
  std::string prefix = "memory.md." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  EXPECT_TRUE(name.ends_with(".tmp"));
  // pid, nanoseconds, counter: three dot-separated numbers after the name
  std::string rest = name.substr(std::string("memory.md.").size());
  // In 4242.1765934000123456789.0.tmp, for example, two dots part the numbers and the third comes
  // before tmp.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '.'), 3) << rest;
}

TEST(UniqueTmpPath, NeverRepeatsAndHandlesPathsWithoutName) {
  std::set<fs::path> seen;
  // insert reports false for a path already in the set, so a single repeat fails the test. Calls
  // this close together may read the same clock value, and the names must differ all the same.
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(seen.insert(unique_tmp_path("/d/f.json")).second);
  // filename() is empty for a path with a trailing slash, yet the folder's name is still found.
  // Where there is no usable name, as for the root or "..", an f takes its place.
  EXPECT_TRUE(unique_tmp_path("/d/dir/").filename().string().starts_with("dir."));
  EXPECT_TRUE(unique_tmp_path("/").filename().string().starts_with("f."));
  EXPECT_TRUE(unique_tmp_path("/a/..").filename().string().starts_with("f."));
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
  fs::path dir = test::current_home().home() / "w";
  fs::create_directories(dir);
  fs::path f = dir / "pins.json";
  ASSERT_TRUE(write_file_atomic(f, "old"));
  // This write replaces a file that was made without asking for a mode, so the check below shows
  // that the new mode wins over that of the file it replaces.
  ASSERT_TRUE(write_file_atomic(f, "new content", 0600));
  EXPECT_EQ(test::read_text(f), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A count of one means that pins.json is alone in the folder, so neither write left its
  // temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, KeepsTheAskedModeWhateverTheUmask) {
  fs::path dir = test::current_home().home() / "modes";
  fs::create_directories(dir);
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // A plain creation yields the mode with the umask's bits removed: 0644 under 077 would come out
  // as 0600, and under 027 as 0640. The asked mode must hold in those rows too.
  const Case cases[] = {{077, 0644}, {077, 0600}, {027, 0644}, {0, 0600}, {0, 0644}};
  for (const auto& c : cases) {
    // The umask belongs to the whole process, so it is put back before the first ASSERT; a return
    // from there would otherwise leave it changed for later tests.
    const mode_t before = ::umask(c.umask);
    fs::path f = dir / ("f" + std::to_string(c.umask) + "_" + std::to_string(c.mode));
    auto r = write_file_atomic(f, "x", c.mode);
    ::umask(before);
    ASSERT_TRUE(r) << r.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "umask " << std::oct << c.umask;
  }
}

TEST(WriteFileAtomic, FailsIntoAMissingFolderAndKeepsNothing) {
  fs::path f = test::current_home().home() / "missing" / "x.json";
  auto r = write_file_atomic(f, "x");
  ASSERT_FALSE(r);
  // The missing parent is reported and not created. ENOENT is error 2 on Linux, which is where the
  // number in the text comes from.
  EXPECT_EQ(r.error().value(), ENOENT);
  EXPECT_EQ(io_error_text(r.error()), "No such file or directory (os error 2)");
}

// Written on the folder that was opened, whatever its name leads to by the time of the write: a
// folder swapped for a link to another meanwhile keeps the other untouched; no temporary stays.
TEST(WriteFileAtomic, AtAnOpenFolderWritesThereEvenAfterItsNameIsSwapped) {
  const fs::path base = test::current_home().home() / "at-folder";
  fs::create_directories(base / "mine");
  fs::create_directories(base / "theirs");
  test::write_text(base / "theirs" / "store.json", "theirs");
  auto mine = open_folder_below(base, "mine");
  ASSERT_TRUE(mine) << mine.error().message();
  // After these two steps the name "mine" leads to "theirs", while the open descriptor still
  // refers to the folder now called "mine-moved". A write that went by path would overwrite
  // theirs/store.json.
  fs::rename(base / "mine", base / "mine-moved");
  fs::create_directory_symlink(base / "theirs", base / "mine");
  ASSERT_TRUE(write_file_atomic_at(mine->get(), "store.json", "mine"));
  EXPECT_EQ(test::read_text(base / "mine-moved" / "store.json"), "mine");
  EXPECT_EQ(test::read_text(base / "theirs" / "store.json"), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(base / "mine-moved"), fs::directory_iterator()),
            1);
  // The name has to be one plain component. An empty name, a dot entry or a name with a slash
  // would not stand for a file directly inside the opened folder.
  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_FALSE(write_file_atomic_at(mine->get(), bad, "x")) << bad;
}

// A folder is reached from the root one component at a time: the root may be a link, nothing
// below it may; what is missing, a file, "..", an empty or an absolute path is refused. A folder
// made again at the same place is told apart from the one before.
TEST(OpenFolderBelow, FollowsNoLinkBelowTheRootAndTellsARemadeFolderApart) {
  const fs::path base = test::current_home().home() / "below";
  fs::create_directories(base / "root" / "a" / "b");
  fs::create_directory_symlink(base / "root", base / "root-link");
  fs::create_directory_symlink(base / "root" / "a", base / "root" / "via");
  test::write_text(base / "root" / "file", "x");
  struct Row {
    fs::path root, below;
    int err; // 0: opened
  } rows[] = {
      {base / "root", "a/b", 0},
      {base / "root-link", "a/b", 0},
      {base / "root", "a/./b/", 0},
      {base / "root", "via/b", ENOTDIR},
      {base / "root", "via", ENOTDIR},
      {base / "root", "file", ENOTDIR},
      {base / "root", "missing/b", ENOENT},
      {base / "root", "a/../a", EINVAL},
      {base / "root", "", EINVAL},
      {base / "root", ".", EINVAL},
      {base / "root", "/a", EINVAL},
  };
  // "via" is a link to a folder but is refused with the same ENOTDIR as a plain file, both as the
  // last component and on the way. A "." or a slash at the end is ignored, but a path with nothing
  // else in it is refused.
  for (const Row& r : rows) {
    auto fd = open_folder_below(r.root, r.below);
    EXPECT_EQ(fd ? 0 : fd.error().value(), r.err) << r.root << " " << r.below;
    // The path of the descriptor is the resolved one, so the row that enters by root-link is also
    // expected to show root/a/b.
    if (fd && r.err == 0)
      EXPECT_EQ(fd_path(fd->get()), base / "root" / "a" / "b") << r.root << " " << r.below;
  }
  auto first = open_folder_below(base / "root", "a/b");
  ASSERT_TRUE(first);
  auto before = file_identity(first->get());
  ASSERT_TRUE(before);
  EXPECT_EQ(file_identity(first->get()), before);
  // The old descriptor is given up before the folder is removed. With nothing holding the old
  // inode, the file system may hand its number to the new folder, so an identity made of the inode
  // number alone could come out equal.
  first = {};
  fs::remove(base / "root" / "a" / "b");
  fs::create_directory(base / "root" / "a" / "b");
  auto again = open_folder_below(base / "root", "a/b");
  ASSERT_TRUE(again);
  EXPECT_NE(file_identity(again->get()), before);
}

// The identity by a name is the entry at that name, and agrees with its open folder's: a link
// there is told from the folder it leads to, so a folder moved away and a link to it left in its
// place is not the folder that stood there.
TEST(FileIdentity, ByANameIsTheEntryThereNotWhereALinkLeads) {
  const fs::path base = test::current_home().home() / "identity";
  fs::create_directories(base / "work");
  fs::create_directory_symlink(base / "work", base / "link");
  const UniqueFd work(::open((base / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(work);
  const auto named = file_identity_at(AT_FDCWD, (base / "work").c_str());
  ASSERT_TRUE(named) << named.error().message();
  // An empty name with AT_EMPTY_PATH asks about the descriptor itself, which lets the open folder
  // be compared with the entry found by name.
  EXPECT_EQ(file_identity_at(work.get(), "", AT_EMPTY_PATH), named);
  const auto gone = file_identity_at(AT_FDCWD, (base / "gone").c_str());
  EXPECT_TRUE(!gone && gone.error() == std::errc::no_such_file_or_directory);
  const auto linked = file_identity_at(AT_FDCWD, (base / "link").c_str());
  ASSERT_TRUE(linked) << linked.error().message();
  // Had the link been followed, the two would be equal, since it leads to that same folder.
  EXPECT_NE(linked, named);
}

// The generation is the file system's own, for a file and a folder: compared with what the
// system call gives, on the temporary home and, where that keeps none (tmpfs answers ENOTTY), on
// the build folder's disk. A generation may be zero by chance, so a few are made until one is not.
TEST(FileIdentity, TheGenerationIsTheFileSystems) {
  bool compared = false;
  for (const fs::path& base : {test::current_home().root(), fs::path(PEBBLIX_TEST_BINARY_DIR)}) {
    const fs::path dir = base / fmt::format("generation-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    bool keeps = true;
    // A round makes one file and one folder. The loop ends early once a folder with a generation
    // other than zero has been compared, or once the file system turns out to keep none.
    for (int i = 0; i < 8 && keeps && !compared; ++i) {
      const fs::path file = dir / fmt::format("f{}", i);
      const fs::path folder = dir / fmt::format("d{}", i);
      test::write_text(file, "x");
      fs::create_directory(folder);
      for (const fs::path& p : {file, folder}) {
        UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << p;
        int generation = 0;
        if (::ioctl(fd.get(), FS_IOC_GETVERSION, &generation) != 0) {
          ASSERT_TRUE(errno == ENOTTY || errno == EOPNOTSUPP) << p << ": " << errno_text(errno);
          // The break leaves only the inner loop; clearing the flag ends the rounds on this base
          // as well, so that the next base gets its turn.
          keeps = false; // this file system keeps none
          break;
        }
        auto id = file_identity(fd.get());
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(id->generation, static_cast<uint32_t>(generation))
            << p << ": the identity's generation is not the file system's";
        // A zero would also match an identity whose generation was never filled in, so only
        // another value counts. The folder comes second in the pair, so by then the file of the
        // same round has been compared too.
        compared = compared || (generation != 0 && p == folder);
      }
    }
    fs::remove_all(dir);
    if (compared)
      break;
  }
  // Skipping keeps a run that compared nothing conclusive from being reported as a pass.
  if (!compared)
    GTEST_SKIP() << "no file system here keeps a generation (tmpfs answers ENOTTY)";
}

TEST(WriteFileAtomic, AReaderDuringAlternatingWritesSeesOnlyWholeContents) {
  fs::path f = test::current_home().home() / "alternating.bin";
  // Each content is 1 MiB of a single letter, so a mixture or a shortened file differs from both,
  // and writing in place would take long enough for the reader to meet it.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(write_file_atomic(f, a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The file starts with the a content, so even rounds write b and odd rounds write a, and each
    // write really changes what is there.
    for (int i = 0; i < 40; ++i)
      EXPECT_TRUE(write_file_atomic(f, i % 2 == 0 ? b : a));
    done = true;
  });
  size_t reads = 0, torn = 0;
  while (!done) {
    auto r = read_file(f);
    // A failed read is an error as well: the name has to exist at all times, which removing the
    // old file before creating the new one would not give.
    ASSERT_TRUE(r) << r.error().message();
    ++reads;
    if (*r != a && *r != b)
      ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

TEST(WriteFileAtomic, ALinkAtTheTargetIsReplacedAndItsTargetKept) {
  fs::path dir = test::current_home().home() / "linked";
  fs::create_directories(dir);
  test::write_text(dir / "elsewhere.txt", "keep");
  fs::create_symlink(dir / "elsewhere.txt", dir / "state.json");
  ASSERT_TRUE(write_file_atomic(dir / "state.json", "new"));
  // symlink_status looks at the entry itself. status would follow a link and report a regular file
  // even if the link were still in place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "state.json")));
  EXPECT_EQ(test::read_text(dir / "state.json"), "new");
  EXPECT_EQ(test::read_text(dir / "elsewhere.txt"), "keep");
}

TEST(WriteFileAtomic, AFailedRenameLeavesNoTemporary) {
  fs::path dir = test::current_home().home() / "rename";
  test::write_text(dir / "busy" / "inside", "x"); // a folder that is not empty cannot be replaced
  auto r = write_file_atomic(dir / "busy", "data");
  ASSERT_FALSE(r);
  // Renaming a file over a folder gives EISDIR. The listing below must then show the folder alone,
  // without a temporary from the failed write.
  EXPECT_EQ(r.error().value(), EISDIR);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"busy"});
  EXPECT_EQ(test::read_text(dir / "busy" / "inside"), "x");
}

TEST(ReadFile, ReadsBytesAndReportsErrors) {
  fs::path f = test::current_home().home() / "bytes.bin";
  // The length is given because the string holds a NUL: built from the literal alone it would end
  // after the first byte.
  std::string bytes("a\0b\xff", 4);
  test::write_text(f, bytes);
  EXPECT_EQ(read_file(f).value(), bytes);
  EXPECT_FALSE(read_file(f.string() + ".nope"));
  ASSERT_TRUE(append_file(f, "zz", 0644, 100));
  EXPECT_EQ(read_file(f).value(), bytes + "zz");
}

TEST(ReadFileBounded, RefusesPastTheBoundFromTheSizeAndAnythingButARegularFile) {
  const fs::path dir = test::current_home().home() / "bounded";
  test::write_text(dir / "five", "12345");
  // The size is 100 MiB against the limit of 1 MiB in its row, so it is enough to refuse the file
  // without reading it.
  test::write_oversized(dir / "huge", "{\"pinned_ids\":[", uintmax_t{100} << 20);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0); // no writer: a blocking open never returns
  struct Row {
    const char* name;
    size_t limit;
    int error; // 0: read whole
  };
  // The limit is inclusive: five bytes pass with 5 and fail with 4. The name "." makes the path
  // the folder itself, which gets EINVAL like the FIFO because neither is a regular file.
  for (const Row& row :
       {Row{"five", 5, 0}, Row{"five", 4, EFBIG}, Row{"huge", size_t{1} << 20, EFBIG},
        Row{"fifo", 10, EINVAL}, Row{".", 10, EINVAL}, Row{"missing", 10, ENOENT}}) {
    auto r = read_file_bounded(dir / row.name, row.limit);
    if (row.error == 0)
      EXPECT_EQ(r.value(), "12345") << row.name;
    else
      EXPECT_EQ(r ? 0 : r.error().value(), row.error) << row.name << " " << row.limit;
  }
  EXPECT_EQ(fs::file_size(dir / "huge"), uintmax_t{100} << 20); // left as it is
}

// What stands at a state file's name, made in `dir` as "name" (a regular "elsewhere/real" beside).
enum class Odd { FifoAlone, FifoWithReader, Folder, LinkToDevFull, LinkToRegular };

// Holds both ends of the FIFO open, so it must live until the operation under test is over.
// Without the reader, a non-blocking open for writing would fail with ENXIO and the row would be
// the same case as FifoAlone.
struct OddFile {
  fs::path path;
  UniqueFd reader, writer; // a FIFO with a reader: an append's non-blocking open succeeds
};

// Makes one case and returns its path, with the descriptors set only for a FIFO with a reader. The
// regular file beside it is made for each kind, so that the caller can check in every row whether
// it was touched.
OddFile make_odd(const fs::path& dir, Odd kind) {
  fs::create_directories(dir / "elsewhere");
  test::write_text(dir / "elsewhere" / "real", "old\n");
  OddFile f{dir / "name", {}, {}};
  switch (kind) {
  case Odd::FifoAlone:
  case Odd::FifoWithReader:
    EXPECT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
    if (kind == Odd::FifoWithReader) {
      // The reader has to come first: a non-blocking open for reading succeeds without a writer,
      // but one for writing fails with ENXIO while there is no reader.
      f.reader = UniqueFd(::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      f.writer = UniqueFd(::open(f.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      EXPECT_TRUE(f.reader && f.writer);
    }
    break;
  case Odd::Folder:
    fs::create_directory(f.path);
    break;
  case Odd::LinkToDevFull:
    // /dev/full can be opened, but a write to it fails with ENOSPC. The EINVAL expected in the
    // table thus shows a refusal for the kind of file and not a failed write.
    fs::create_symlink("/dev/full", f.path);
    break;
  case Odd::LinkToRegular:
    fs::create_symlink(dir / "elsewhere" / "real", f.path);
    break;
  }
  return f;
}

TEST(StateFileWrites, AnOddFileIsRefusedWithoutBlockingAndALinkToARegularFileIsFollowed) {
  enum class Op { Append, Rewrite, RewriteReplacingLinks, RewriteInFolder, Read };
  struct Row {
    Odd kind;
    Op op;
    int error;         // 0: done
    const char* real;  // elsewhere/real afterwards
    bool still_a_link; // the name afterwards, for a link
  };
  // With a link to a regular file, Append and Rewrite change the file it leads to and keep the
  // link, while the other two rewrites put a new file at the name and leave that one alone. A link
  // to a device is refused even by the rewrites that replace links.
  const Row rows[] = {
      {Odd::FifoAlone, Op::Append, EINVAL, "old\n", false},
      {Odd::FifoAlone, Op::Rewrite, EINVAL, "old\n", false},
      {Odd::FifoAlone, Op::Read, EINVAL, "old\n", false},
      {Odd::FifoWithReader, Op::Append, EINVAL, "old\n", false},
      {Odd::FifoWithReader, Op::Rewrite, EINVAL, "old\n", false},
      {Odd::FifoWithReader, Op::Read, EINVAL, "old\n", false},
      {Odd::Folder, Op::Append, EINVAL, "old\n", false},
      {Odd::Folder, Op::Rewrite, EINVAL, "old\n", false},
      {Odd::Folder, Op::Read, EINVAL, "old\n", false},
      {Odd::LinkToDevFull, Op::Append, EINVAL, "old\n", true},
      {Odd::LinkToDevFull, Op::Rewrite, EINVAL, "old\n", true},
      {Odd::LinkToDevFull, Op::RewriteReplacingLinks, EINVAL, "old\n", true},
      {Odd::LinkToDevFull, Op::Read, EINVAL, "old\n", true},
      {Odd::LinkToRegular, Op::Append, 0, "old\nnew\n", true},
      {Odd::LinkToRegular, Op::Rewrite, 0, "new\n", true},
      {Odd::LinkToRegular, Op::RewriteReplacingLinks, 0, "old\n", false},
      {Odd::LinkToRegular, Op::Read, 0, "old\n", true},
      // The same, on the open folder, as a work's saves are written.
      {Odd::FifoAlone, Op::RewriteInFolder, EINVAL, "old\n", false},
      {Odd::FifoWithReader, Op::RewriteInFolder, EINVAL, "old\n", false},
      {Odd::Folder, Op::RewriteInFolder, EINVAL, "old\n", false},
      {Odd::LinkToDevFull, Op::RewriteInFolder, EINVAL, "old\n", true},
      {Odd::LinkToRegular, Op::RewriteInFolder, 0, "old\n", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets a numbered folder of its own, so nothing left by one can affect the next. n is
    // raised here, which is why the messages use n - 1.
    const fs::path dir = test::current_home().home() / "odd" / std::to_string(n++);
    // Reads the type anew at each call, first to record it and after the operation to compare. It
    // does not follow links, so a link shows as a link.
    const auto before = [&] { return fs::symlink_status(dir / "name").type(); };
    OddFile f = make_odd(dir, row.kind);
    const auto type = before();
    // Turns the result of a write into the type that a read returns, with an empty string for
    // success, so that the checks below serve all operations.
    auto done =
        [](std::expected<void, std::error_code> w) -> std::expected<std::string, std::error_code> {
      if (!w)
        return std::unexpected(w.error());
      return std::string();
    };
    std::expected<std::string, std::error_code> r;
    switch (row.op) {
    case Op::Append:
      r = done(append_file(f.path, "new\n", 0600, 1000));
      break;
    case Op::Rewrite:
      r = done(write_state_file(f.path, "new\n", 0600, 1000));
      break;
    case Op::RewriteReplacingLinks:
      r = done(write_state_file(f.path, "new\n", 0600, 1000, AtLink::Replace));
      break;
    // The braces are needed because the descriptor is initialised here, and the jump to the next
    // case label may not pass over it within the same scope.
    case Op::RewriteInFolder: {
      UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      r = done(write_state_file_at(folder.get(), "name", f.path, "new\n", 0600, 1000));
      break;
    }
    case Op::Read:
      r = read_file_bounded(f.path, 1000);
      break;
    }
    const std::string what = std::to_string(n - 1);
    EXPECT_EQ(r ? 0 : r.error().value(), row.error) << what;
    // Checked for refused rows too, where the file behind a link must be as it was. Only an append
    // or a plain rewrite through the link changes it.
    EXPECT_EQ(test::read_text(dir / "elsewhere" / "real"), row.real) << what;
    if (row.error != 0) {
      EXPECT_EQ(before(), type) << what << ": what stood there is left as it was";
    } else if (row.op == Op::Read) {
      EXPECT_EQ(r.value(), "old\n") << what;
    }
    if (row.kind == Odd::LinkToRegular || row.kind == Odd::LinkToDevFull)
      EXPECT_EQ(before() == fs::file_type::symlink, row.still_a_link) << what;
    // These rewrites leave the linked file alone, so the new content has to be looked for at the
    // name itself.
    if ((row.op == Op::RewriteReplacingLinks || row.op == Op::RewriteInFolder) && row.error == 0)
      EXPECT_EQ(test::read_text(f.path), "new\n") << what;
    // This runs for refused rows as well, so a temporary made before the refusal would be found.
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_FALSE(e.path().extension() == ".tmp") << what << ": " << e.path();
  }
}

TEST(StateFileWrites, AWriteNeverTakesAFilePastItsBound) {
  const fs::path dir = test::current_home().home() / "bound";
  struct Row {
    size_t size_before;
    size_t data;
    int error;
  };
  // Bound 100: up to it exactly, one byte past, a file already past it, and a rewrite's whole size.
  for (const Row& row : {Row{80, 20, 0}, Row{80, 21, EFBIG}, Row{101, 1, EFBIG}, Row{0, 101, EFBIG},
                         Row{0, 100, 0}}) {
    // The name carries both sizes, such as 80-21, so that rows do not share a file and a failure
    // tells which row it was.
    const fs::path f = dir / fmt::format("{}-{}", row.size_before, row.data);
    const std::string old(row.size_before, 'o');
    test::write_text(f, old);
    const std::string data(row.data, 'n');
    // The bound is on the size after the append: 80 + 20 = 100 is accepted, 80 + 21 = 101 is not,
    // and a file of 101 bytes takes no more. A refused append writes nothing at all, not even the
    // part that would fit.
    auto a = append_file(f, data, 0600, 100);
    EXPECT_EQ(a ? 0 : a.error().value(), row.error) << f.filename();
    EXPECT_EQ(test::read_text(f), row.error ? old : old + data) << f.filename();
    // Puts the old content back, since an accepted append has changed the file and the rewrite
    // must start from the same state.
    test::write_text(f, old);
    if (row.size_before == 0) { // a rewrite's bound is on what it writes, not on what was there
      auto w = write_state_file(f, data, 0600, 100);
      EXPECT_EQ(w ? 0 : w.error().value(), row.error) << f.filename();
      EXPECT_EQ(test::read_text(f), row.error ? old : data) << f.filename();
      test::write_text(f, old);
      UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      w = write_state_file_at(folder.get(), f.filename().string(), f, data, 0600, 100);
      EXPECT_EQ(w ? 0 : w.error().value(), row.error) << f.filename();
      EXPECT_EQ(test::read_text(f), row.error ? old : data) << f.filename();
    }
  }
  // A missing file is created, within the bound.
  ASSERT_TRUE(append_file(dir / "fresh", "abc", 0600, 3));
  EXPECT_EQ(test::read_text(dir / "fresh"), "abc");
  // Four bytes against a bound of 3: the bound holds for a file that does not exist yet too.
  auto past = append_file(dir / "fresh2", "abcd", 0600, 3);
  EXPECT_EQ(past ? 0 : past.error().value(), EFBIG);
  // The text names the file without its folder and gives the bound as a plain number of bytes. For
  // a file of the wrong kind the bound is left out, so the 1 passed below appears nowhere.
  EXPECT_EQ(state_write_error_text(dir / "memory.md",
                                   std::make_error_code(std::errc::file_too_large), 4194304),
            "memory.md 已到 4194304 bytes 的上限, 没有写");
  EXPECT_EQ(state_write_error_text(dir / "todos.md",
                                   std::make_error_code(std::errc::invalid_argument), 1),
            "todos.md 不是普通文件, 没有写");
}

TEST(ReadAt, ReadsFromAnOffsetUpToTheEnd) {
  const fs::path f = test::current_home().home() / "at.txt";
  test::write_text(f, "abcdef");
  UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_at(fd.get(), 2, 2).value(), "cd");
  // Only two bytes remain from offset 4, so the result is shorter than asked. Starting past the
  // end, at 10, gives an empty string and not an error.
  EXPECT_EQ(read_at(fd.get(), 4, 100).value(), "ef");
  EXPECT_EQ(read_at(fd.get(), 10, 4).value(), "");
}

// The link count of the opened file decides, not its name: both names of a hard link are
// refused while both exist, either opens again once the other is gone, and a copy always opens.
TEST(OpenRegularWithin, RefusesFilesWithASecondLinkAndWhatLeavesTheRoot) {
  const fs::path home = test::current_home().home();
  const fs::path root = home / "root";
  test::write_text(home / "outside.txt", "outside");
  test::write_text(home / "elsewhere.txt", "elsewhere");
  test::write_text(root / "plain.txt", "plain");
  fs::create_hard_link(home / "outside.txt", root / "hard.txt");
  // The copy has the same bytes as hard.txt but an inode of its own with one link, so it shows
  // that the content plays no part.
  fs::copy_file(home / "outside.txt", root / "copy.txt");
  fs::create_symlink(home / "elsewhere.txt", root / "soft.txt");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    int err; // 0: opens
  } cases[] = {
      {root / "plain.txt", 0},         {root / "copy.txt", 0},     {root / "hard.txt", EMLINK},
      {home / "elsewhere.txt", EXDEV}, {root / "soft.txt", EXDEV}, {root / "fifo", EINVAL},
      {root / "missing.txt", ENOENT},
  };
  // soft.txt has a name inside the root but leads outside, so it gets EXDEV like the outside path
  // itself. hard.txt does not lead out of the root and is refused for its second name, with
  // EMLINK.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto fd = open_regular_within(c.path, root);
    EXPECT_EQ(fd ? 0 : fd.error().value(), c.err);
    if (fd) {
      EXPECT_FALSE(read_fd(fd->get(), 64)->empty());
    }
  }
  // Opened before the name is removed, the descriptor goes on referring to the same inode, so one
  // descriptor can be checked first with two links and then with one.
  UniqueFd outside(::open((home / "outside.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(outside);
  EXPECT_EQ(stat_single_regular(outside.get()).error().value(), EMLINK);
  fs::remove(home / "outside.txt");
  auto alone = open_regular_within(root / "hard.txt", root);
  ASSERT_TRUE(alone);
  EXPECT_EQ(read_fd(alone->get(), 64).value(), "outside");
  EXPECT_TRUE(stat_single_regular(outside.get())); // the same file, now of one name
}

TEST(ListDir, KeepsDirectoryOrderAndFiltersFollowingLinks) {
  fs::path dir = test::current_home().home() / "list";
  fs::create_directories(dir / "sub");
  test::write_text(dir / "file.txt", "x");
  fs::create_directory_symlink(dir / "sub", dir / "to_sub");
  fs::create_symlink(dir / "file.txt", dir / "to_file");
  fs::create_symlink(dir / "gone", dir / "dangling");

  // The order of entries is up to the file system, so it is recorded from a plain iteration and
  // the expected lists are filtered from it.
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(dir))
    order.push_back(e.path().filename().string());
  auto names = [&](EntryKind kind) {
    std::vector<std::string> out;
    // The result is kept in a variable because value() refers into it, and it has to live as long
    // as the loop.
    auto listing = list_dir(dir, kind);
    for (const auto& e : listing.value())
      out.push_back(e.path().filename().string());
    return out;
  };
  auto in_order = [&](std::set<std::string> keep) {
    std::vector<std::string> out;
    for (const auto& n : order)
      if (keep.count(n))
        out.push_back(n);
    return out;
  };
  // Any keeps the dangling link. The other two kinds go by what a link leads to, so it appears in
  // neither of them.
  EXPECT_EQ(names(EntryKind::Any), order);
  EXPECT_EQ(names(EntryKind::Directory), in_order({"sub", "to_sub"}));
  EXPECT_EQ(names(EntryKind::RegularFile), in_order({"file.txt", "to_file"}));
  EXPECT_EQ(list_dir(dir / "missing").error().value(), ENOENT);
  EXPECT_EQ(list_dir(dir / "file.txt", EntryKind::Any).error().value(), ENOTDIR);
  // Here a missing folder looks the same as an empty one; a caller that must tell them apart needs
  // the error from list_dir.
  EXPECT_TRUE(list_dir_or_empty(dir / "missing").empty());
}

TEST(WriteFileNew, CreatesOnlyWhereNothingStands) {
  fs::path dir = test::current_home().home() / "new";
  fs::create_directories(dir);
  test::write_text(dir / "elsewhere.txt", "keep");
  ASSERT_TRUE(write_file_new(dir / "a.bak", "first", 0600));
  struct Case {
    const char* name;
    // Puts something at the name just before the write. The first row plants nothing, because
    // a.bak is already there from the write above.
    std::function<void()> plant;
  };
  const std::vector<Case> taken = {
      {"a.bak", [] {}},
      {"link", [&] { fs::create_symlink(dir / "elsewhere.txt", dir / "link"); }},
      {"dangling", [&] { fs::create_symlink(dir / "gone", dir / "dangling"); }},
      {"folder", [&] { fs::create_directories(dir / "folder"); }},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto r = write_file_new(dir / c.name, "second");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value(), EEXIST);
  }
  EXPECT_EQ(test::read_text(dir / "a.bak"), "first");
  EXPECT_EQ(test::read_text(dir / "elsewhere.txt"), "keep");
  // Creating through the dangling link would have made its target. The link itself has to count as
  // taken, though a check that follows links would find nothing there.
  EXPECT_FALSE(fs::exists(dir / "gone"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(FileNames, UniqueTmpNamesAndFitting) {
  EXPECT_TRUE(is_unique_tmp_name(unique_tmp_path("/d/index.html").filename().string()));
  EXPECT_TRUE(is_unique_tmp_name(unique_tmp_path("/").filename().string()));
  // The nanoseconds have 19 digits, so a child's "level.1.2.3.tmp" is never taken for one.
  const std::string ns = "1765934000123456789";
  // The counter in the second name is the largest unsigned 64-bit value, with 20 digits, so the
  // limit on digits for the nanoseconds must not be applied to it.
  for (const std::string& own : std::vector<std::string>{"index.html.4242." + ns + ".0.tmp",
                                                         "a.1." + ns + ".18446744073709551615.tmp"})
    EXPECT_TRUE(is_unique_tmp_name(own)) << own;
  // Near misses, most with one part wrong: 18 or 20 digits for the nanoseconds, no counter, a pid
  // that is not a number, capitals in the ending, or more text after it.
  for (const std::string& other : std::vector<std::string>{
           "notes.tmp", ".tmp", "1.2.3.tmp", "a.1.2.tmp", "a.1.x.3.tmp", "a.1..3.tmp",
           "a.1.2.3.TMP", "a.1.2.3.tmp.bak", "level.1.2.3.tmp", "a.1." + ns.substr(1) + ".0.tmp",
           "a.1." + ns + "0.0.tmp", "a.1." + ns + ".tmp", "a.x." + ns + ".0.tmp",
           "." + ns + ".0.tmp", "a.1." + ns + ".0.tmp.tmp"})
    EXPECT_FALSE(is_unique_tmp_name(other)) << other;
  std::string cjk;
  for (int i = 0; i < 100; ++i)
    cjk += "游";
  // Each character takes three bytes in UTF-8, so the input has 300. 83 of them and the ending
  // make 253 bytes; one more would make 256, past the 255 that Linux file systems commonly allow.
  // The cut falls between characters and the ending is kept whole.
  std::string name = fit_file_name(cjk, ".png");
  EXPECT_EQ(name.size(), 249u + 4u); // 83 whole characters
  EXPECT_TRUE(name.ends_with(".png"));
  EXPECT_EQ(fit_file_name("a", ".png"), "a.png");
}

} // namespace
} // namespace pebblix::platform
