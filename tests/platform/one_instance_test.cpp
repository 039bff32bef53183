// One program per home: the lock in the data folder and the request that brings the first
// window forward, on real files, processes and sockets.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/one_instance.hpp"
#include "support/come_forward.hpp"
#include "support/temp_home.hpp"

namespace pebblix::test {
namespace {

namespace fs = std::filesystem;
using State = platform::InstanceLock::State;
using Outcome = platform::InstanceStart::Outcome;
constexpr auto Came = platform::ComeForward::Came;
constexpr auto NoAnswer = platform::ComeForward::NoAnswer;
constexpr auto NoListener = platform::ComeForward::NoListener;
constexpr uid_t kNobody = 65534;

fs::path data_dir() {
  return current_home().root() / "home" / ".pebblix";
}

fs::path lock_path(const fs::path& dir) {
  return dir / platform::kInstanceLockName;
}

// Whether the name holds the very file that is open, as a second start would find it.
bool names_open_file(const fs::path& p, int fd) {
  struct stat at {
  }, open{};
  return ::lstat(p.c_str(), &at) == 0 && ::fstat(fd, &open) == 0 && S_ISREG(at.st_mode) &&
         at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

// A child process that takes the lock, says so on a pipe, and waits to be killed.
pid_t child_holding_lock(const fs::path& dir) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto lock = platform::take_instance_lock(dir);
    char c = lock.state == State::Held ? 'y' : 'n';
    (void)::write(p[1], &c, 1);
    for (;;)
      ::pause();
  }
  ::close(p[1]);
  char c = 0;
  EXPECT_EQ(::read(p[0], &c, 1), 1);
  ::close(p[0]);
  EXPECT_EQ(c, 'y');
  return pid;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// In a child that has just forked: become the other user, with no group of ours left.
bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// What was set aside beside `name` in `dir`.
std::vector<fs::path> set_aside_at(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".broken-"))
      aside.push_back(e.path());
  return aside;
}

// The address of an abstract name, as any process on the machine can make it.
socklen_t abstract_address(const std::string& name, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

socklen_t path_address(const fs::path& p, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  return sizeof a;
}

// A child the program starts (a web process, the agent) that lives on after it; back once the
// child has exec'd, so that it holds only what its exec kept.
void start_child_that_lives_on(pid_t& child) {
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The pipe's end closes in the child at its exec.
  ::close(started[1]);
  char c;
  EXPECT_EQ(::read(started[0], &c, 1), 0);
  ::close(started[0]);
}

TEST(InstanceLock, OneHolderAtATimeAndADeadHoldersLockNeverKeepsANewStartOut) {
  const fs::path dir = data_dir();
  {
    auto first = platform::take_instance_lock(dir);
    ASSERT_EQ(first.state, State::Held) << first.reason;
    EXPECT_TRUE(fs::is_regular_file(lock_path(dir)));
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << "the data folder's own mode";
    EXPECT_EQ(platform::take_instance_lock(dir).state, State::Busy);
    // Released with its descriptor.
  }
  EXPECT_EQ(platform::take_instance_lock(dir).state, State::Held);

  // Another process's lock, then that process killed: the lock went with it.
  pid_t holder = child_holding_lock(dir);
  EXPECT_EQ(platform::take_instance_lock(dir).state, State::Busy);
  kill_and_reap(holder);
  EXPECT_EQ(platform::take_instance_lock(dir).state, State::Held);
}

TEST(InstanceLock, NoChildInheritsTheLock) {
  const fs::path dir = data_dir();
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held);
  pid_t child = -1;
  ASSERT_NO_FATAL_FAILURE(start_child_that_lives_on(child));
  lock = {};
  auto again = platform::take_instance_lock(dir);
  EXPECT_EQ(again.state, State::Held) << "the sleeping child holds nothing";
  kill_and_reap(child);
}

// The name outside the data folder goes with the program as its lock does: a child it started
// that lives on holds nothing, or every later start would wait on a name nobody serves.
TEST(InstanceName, NoChildInheritsTheName) {
  const auto name = platform::instance_name_of(data_dir());
  ASSERT_TRUE(name);
  auto held = platform::claim_instance_name(*name);
  ASSERT_EQ(held.state, platform::InstanceName::State::Held) << held.reason;
  EXPECT_EQ(platform::claim_instance_name(*name).state, platform::InstanceName::State::Taken);
  pid_t child = -1;
  ASSERT_NO_FATAL_FAILURE(start_child_that_lives_on(child));
  held = {};
  EXPECT_EQ(platform::claim_instance_name(*name).state, platform::InstanceName::State::Held)
      << "the sleeping child holds the name";
  kill_and_reap(child);
}

// One name for one home and one user, however the home's path is spelled; another home, or
// another user, has another. Where the home cannot be looked at there is none.
TEST(InstanceName, OneNamePerHomeAndUserHoweverThePathIsSpelled) {
  const fs::path home = current_home().home();
  const fs::path link = current_home().root() / "link-to-home";
  fs::create_symlink(home, link);
  const fs::path other = current_home().root() / "other";
  fs::create_directories(other);
  const auto name = platform::instance_name_of(home / ".pebblix");
  ASSERT_TRUE(name);
  EXPECT_EQ(platform::instance_name_of(link / ".pebblix"), name) << "through a link";
  EXPECT_EQ(platform::instance_name_of(home / "." / ".pebblix"), name);
  EXPECT_EQ(
      platform::instance_name_of(current_home().root() / "other" / ".." / "home" / ".pebblix"),
      name);
  EXPECT_NE(platform::instance_name_of(other / ".pebblix"), name) << "another home";
  EXPECT_FALSE(platform::instance_name_of(current_home().root() / "missing" / ".pebblix"));
  // Another user's start for the same folder.
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(said[0]);
    std::string theirs = "s";
    if (become_nobody())
      theirs = platform::instance_name_of(home / ".pebblix").value_or("none");
    (void)::write(said[1], theirs.data(), theirs.size());
    ::_exit(0);
  }
  ::close(said[1]);
  char buf[256];
  const ssize_t n = ::read(said[0], buf, sizeof buf);
  ::close(said[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  const std::string theirs(buf, static_cast<size_t>(n));
  if (theirs == "s")
    GTEST_SKIP() << "no privilege to become uid " << kNobody;
  EXPECT_NE(theirs, *name) << "another user";
}

TEST(InstanceLock, WhereNoDataFolderCanBeMadeTheStartGoesOnWithoutBlocking) {
  const fs::path file = current_home().root() / "file";
  write_text(file, "x");
  auto lock = platform::take_instance_lock(file / ".pebblix");
  EXPECT_EQ(lock.state, State::Unavailable);
  EXPECT_FALSE(lock.reason.empty());
  EXPECT_FALSE(lock.fd);
}

// Nothing odd at the lock's name lets two starts run side by side: it goes aside as it is, and
// the lock is taken on a new file.
TEST(InstanceLock, AnOddFileAtTheLocksNameIsSetAsideAndTheLockTaken) {
  const fs::path root = current_home().root() / "rows";
  const fs::path elsewhere = current_home().root() / "elsewhere";
  write_text(elsewhere, "kept");
  struct Row {
    const char* name;
    mode_t kind;
    std::function<void(const fs::path&)> plant;
    const char* link_to = nullptr;
  };
  const std::vector<Row> rows = {
      {"a FIFO", S_IFIFO, [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder with a file in it", S_IFDIR,
       [](const fs::path& p) { write_text(p / "inside", "x"); }},
      {"a link to /dev/full", S_IFLNK,
       [](const fs::path& p) { fs::create_symlink("/dev/full", p); }, "/dev/full"},
      {"a link to nothing", S_IFLNK, [](const fs::path& p) { fs::create_symlink("nowhere", p); },
       "nowhere"},
      {"a link to a regular file elsewhere", S_IFLNK,
       [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, elsewhere.c_str()},
      {"a socket", S_IFSOCK,
       [](const fs::path& p) {
         platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un a;
         const socklen_t len = path_address(p, a);
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), len), 0);
       }},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path dir = root / std::to_string(n++);
    fs::create_directories(dir);
    r.plant(lock_path(dir));
    auto lock = platform::take_instance_lock(dir);
    ASSERT_EQ(lock.state, State::Held) << lock.reason;
    EXPECT_TRUE(names_open_file(lock_path(dir), lock.fd.get()))
        << "the lock is on the regular file at the lock's name";
    EXPECT_EQ(platform::take_instance_lock(dir).state, State::Busy)
        << "the lock keeps a second start out";
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("instance.lock.broken-"))
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << "what stood there is kept beside it";
    struct stat st {};
    ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, r.kind) << "kept as it was";
    if (r.link_to) {
      EXPECT_EQ(fs::read_symlink(aside[0]), r.link_to);
    }
    if (r.kind == S_IFDIR) {
      EXPECT_EQ(read_text(aside[0] / "inside"), "x");
    }
  }
  EXPECT_EQ(read_text(elsewhere), "kept") << "nothing is written through a link";
}

// Something that comes back at the lock's name at every start is set aside each time, and only
// the latest few are kept.
TEST(InstanceLock, OnlyTheLatestOfWhatIsSetAsideAtTheLocksNameAreKept) {
  const fs::path dir = data_dir();
  fs::create_directories(dir);
  constexpr int kRounds = 8;
  const int kept = static_cast<int>(platform::kInstanceSetAsideKept);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    fs::remove_all(lock_path(dir));
    write_text(lock_path(dir) / "round", std::to_string(round)); // a folder at the name
    auto lock = platform::take_instance_lock(dir);
    ASSERT_EQ(lock.state, State::Held) << lock.reason;
    std::set<std::string> rounds, latest;
    for (const fs::path& a : set_aside_at(dir, platform::kInstanceLockName))
      rounds.insert(read_text(a / "round"));
    for (int r = std::max(1, round - kept + 1); r <= round; ++r)
      latest.insert(std::to_string(r));
    EXPECT_EQ(rounds, latest) << "the latest are kept, and only they";
  }
}

// What another start does to the name between this start's open and its lock: the lock must end
// on the file the name names then, or be Busy when that file is another's.
TEST(InstanceLock, TheLockIsOnTheFileTheNameNamesWhateverChangesBeforeIt) {
  const fs::path root = current_home().root() / "rows";
  platform::UniqueFd others; // another start's lock on its own new file
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> change;
    State expected;
  };
  const std::vector<Row> rows = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, State::Held},
      {"set aside, a FIFO put in its place",
       [](const fs::path& p) {
         fs::rename(p, fs::path(p.native() + ".aside"));
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       State::Held},
      {"replaced by another start's new file, not yet locked",
       [](const fs::path& p) {
         const fs::path tmp(p.native() + ".new");
         write_text(tmp, "");
         fs::rename(tmp, p);
       },
       State::Held},
      {"replaced by another start's new file, locked",
       [&](const fs::path& p) {
         const fs::path tmp(p.native() + ".new");
         write_text(tmp, "");
         others = platform::UniqueFd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(others.get(), LOCK_EX | LOCK_NB), 0);
         fs::rename(tmp, p);
       },
       State::Busy},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path dir = root / std::to_string(n++);
    int tries = 0;
    auto lock = platform::take_instance_lock(dir, {.before_lock = [&](const fs::path& p) {
                                               if (tries++ == 0)
                                                 r.change(p);
                                             }});
    EXPECT_EQ(tries, 2) << "tried again once the name changed";
    ASSERT_EQ(lock.state, r.expected) << lock.reason;
    if (r.expected == State::Held) {
      EXPECT_TRUE(names_open_file(lock_path(dir), lock.fd.get()))
          << "the lock is on a file the name no longer names";
      EXPECT_EQ(platform::take_instance_lock(dir).state, State::Busy);
    }
    others = {};
  }
}

// A link that comes to the name between the look and the open (a dangling one, which an open that
// creates would follow) is never followed: nothing is made where it points.
TEST(InstanceLock, ALinkPutAtTheNameAfterTheLookIsNeverFollowed) {
  const fs::path dir = data_dir();
  fs::create_directories(dir);
  const fs::path target = current_home().root() / "made-through-the-link";
  int looks = 0;
  auto lock = platform::take_instance_lock(dir, {.after_look = [&](const fs::path& p) {
                                             if (looks++ == 0)
                                               fs::create_symlink(target, p);
                                           }});
  ASSERT_EQ(lock.state, State::Held) << lock.reason;
  EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "a file was made through the link";
  EXPECT_TRUE(names_open_file(lock_path(dir), lock.fd.get()));
}

// The one window of the starts that wait: one start at a time has the turn, which goes with its
// descriptor; where no lock can be had there, each may show its window.
TEST(DialogTurn, OneStartAtATimeHasTheTurn) {
  using Turn = platform::DialogTurn::State;
  const fs::path dir = data_dir();
  fs::create_directories(dir);
  {
    auto first = platform::take_dialog_turn(dir);
    ASSERT_EQ(first.state, Turn::Taken);
    EXPECT_EQ(platform::take_dialog_turn(dir).state, Turn::Shown);
  }
  EXPECT_EQ(platform::take_dialog_turn(dir).state, Turn::Taken) << "released with its descriptor";
  const fs::path odd = current_home().root() / "odd";
  fs::create_directories(odd);
  ASSERT_EQ(::mkfifo((odd / platform::kInstanceDialogName).c_str(), 0600), 0);
  EXPECT_EQ(platform::take_dialog_turn(odd).state, Turn::Unavailable) << "a FIFO, never waited on";
  EXPECT_EQ(platform::take_dialog_turn(current_home().root() / "none").state, Turn::Unavailable);
}

TEST(SecondStart, TheBoundIsTwentyFiveSecondsUnlessATestSetsItsOwn) {
  using std::chrono::milliseconds;
  const std::pair<const char*, milliseconds> rows[] = {
      {nullptr, platform::kFirstStartBound},
      {"1500", milliseconds(1500)},
      {"0", milliseconds(0)},
      {"", platform::kFirstStartBound},
      {"2s", platform::kFirstStartBound},
      {"-5", platform::kFirstStartBound},
  };
  EXPECT_EQ(platform::kFirstStartBound, std::chrono::seconds(25));
  for (const auto& [value, bound] : rows) {
    SCOPED_TRACE(value ? value : "unset");
    if (value)
      ::setenv("PEBBLIX_FIRST_START_BOUND_MS", value, 1);
    else
      ::unsetenv("PEBBLIX_FIRST_START_BOUND_MS");
    EXPECT_EQ(platform::first_start_bound(), bound);
  }
  ::unsetenv("PEBBLIX_FIRST_START_BOUND_MS");
}

// Ten starts at once on each kind of lock file (none, or an odd one that each may set aside): one
// holds the lock, on the file at the lock's name, and every other finds it held.
TEST(InstanceLock, TenStartsAtOnceLeaveOneHolderOfTheFileAtTheName) {
  const fs::path root = current_home().root() / "rounds";
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> plants = {
      {"nothing", [](const fs::path&) {}},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"a link to /dev/full", [](const fs::path& p) { fs::create_symlink("/dev/full", p); }},
  };
  constexpr int kStarts = 10;
  for (int round = 0; round < 20; ++round) {
    const auto& [what, plant] = plants[round % plants.size()];
    SCOPED_TRACE(::testing::Message() << what << ", round " << round);
    const fs::path dir = root / std::to_string(round);
    fs::create_directories(dir);
    plant(lock_path(dir));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    struct Start {
      pid_t pid;
      platform::UniqueFd said;
    };
    std::vector<Start> starts;
    for (int i = 0; i < kStarts; ++i) {
      int said[2];
      ASSERT_EQ(::pipe(said), 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        ::close(said[0]);
        char c;
        if (::read(go[0], &c, 1) != 1)
          ::_exit(1);
        auto lock = platform::take_instance_lock(dir);
        struct stat st {};
        const bool held = lock.state == State::Held && ::fstat(lock.fd.get(), &st) == 0;
        const char state = held ? 'H' : lock.state == State::Busy ? 'B' : 'U';
        (void)::write(said[1], &state, 1);
        (void)::write(said[1], &st.st_ino, sizeof st.st_ino);
        for (;;)
          ::pause();
      }
      ::close(said[1]);
      starts.push_back({pid, platform::UniqueFd(said[0])});
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], std::string(kStarts, 'g').data(), kStarts), kStarts);
    ::close(go[1]);
    int held = 0, busy = 0;
    ino_t held_ino = 0;
    for (Start& s : starts) {
      char state = 0;
      ino_t ino = 0;
      EXPECT_EQ(::read(s.said.get(), &state, 1), 1);
      EXPECT_EQ(::read(s.said.get(), &ino, sizeof ino), static_cast<ssize_t>(sizeof ino));
      held += state == 'H';
      busy += state == 'B';
      if (state == 'H')
        held_ino = ino;
    }
    struct stat at {};
    const bool named = ::lstat(lock_path(dir).c_str(), &at) == 0 && S_ISREG(at.st_mode);
    for (Start& s : starts)
      kill_and_reap(s.pid);
    EXPECT_EQ(held, 1) << "starts that hold the lock at once";
    EXPECT_EQ(busy, kStarts - 1) << "starts that found it held";
    EXPECT_TRUE(named && at.st_ino == held_ino) << "the holder's file is the one at the name";
  }
}

TEST(ComeForward, TheFirstInstanceAnswersEachRequestByComingForward) {
  const fs::path dir = data_dir();
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held);
  {
    Listening first(dir, lock, true);
    EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), Came);
    EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), Came);
    EXPECT_EQ(first.presented.load(), 2);
  }
  EXPECT_FALSE(fs::exists(dir / platform::kInstanceSocketName)) << "gone with the listener";
  EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), NoListener)
      << "answered at once";
}

TEST(ComeForward, AHungFirstInstanceIsNoAnswerOnceTheBoundHasPassed) {
  const fs::path dir = data_dir();
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held);
  // A dead instance's socket is replaced.
  fs::create_directories(dir);
  std::ofstream(dir / platform::kInstanceSocketName) << "stale";
  Listening hung(dir, lock, false);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::milliseconds(300)), NoAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  EXPECT_EQ(hung.presented.load(), 0);
}

// Whether the other user can enter `dir`: 'y' or 'n', or 's' where this process cannot become them.
char nobody_enters(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!become_nobody())
      ::_exit(2);
    ::_exit(::access(dir.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return code == 0 ? 'y' : code == 2 ? 's' : 'n';
}

// The data folder is 0700, so another user never reaches the socket there; these rows put it in a
// folder that user can enter, so that only the peer checks stand between the two. The test's home
// is inside TMPDIR, which may be private (0700, as libpam-tmpdir makes it): then the folder is
// made in a system temporary folder that user can reach, and removed with the row.
class FolderNobodyReaches {
public:
  FolderNobodyReaches(const char* name, bool theirs) {
    const fs::path root = current_home().root();
    fs::permissions(root, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    for (const fs::path& base :
         {root, fs::path("/tmp"), fs::path("/var/tmp"), fs::path("/dev/shm")}) {
      fs::path parent = base;
      if (base != root) {
        std::string tmpl = (base / "pebblix-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
          continue;
        parent = made_ = tmpl;
        fs::permissions(made_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      }
      const char enters = nobody_enters(parent);
      if (enters == 'y') {
        dir_ = parent / name;
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        if (theirs) {
          EXPECT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
        }
        return;
      }
      forget();
      if (enters == 's') {
        skip_ = "no privilege to become uid " + std::to_string(kNobody);
        return;
      }
    }
    skip_ = "no folder that uid " + std::to_string(kNobody) +
            " can enter: TMPDIR and every system temporary folder are closed to it";
  }
  ~FolderNobodyReaches() { forget(); }
  FolderNobodyReaches(const FolderNobodyReaches&) = delete;
  FolderNobodyReaches& operator=(const FolderNobodyReaches&) = delete;

  const fs::path& path() const { return dir_; }
  // Why the row cannot run; empty when it can.
  const std::string& skip() const { return skip_; }

private:
  void forget() {
    std::error_code ec;
    if (!made_.empty())
      fs::remove_all(made_, ec);
    made_.clear();
  }
  fs::path made_; // outside the test's home
  fs::path dir_;
  std::string skip_;
};

// A request of the other user, in a process of its own: once let go it becomes that user and
// runs `ask`, whose letter answer() returns ('s' where this process cannot become them). Made
// before the test starts a thread, as a fork must be.
class RequestOfNobody {
public:
  explicit RequestOfNobody(const std::function<char()>& ask) {
    int go[2] = {-1, -1}, said[2] = {-1, -1};
    EXPECT_EQ(::pipe(go), 0);
    EXPECT_EQ(::pipe(said), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(said[0]);
      char c;
      if (::read(go[0], &c, 1) != 1)
        ::_exit(1);
      const char r = become_nobody() ? ask() : 's';
      (void)::write(said[1], &r, 1);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(said[1]);
    go_ = platform::UniqueFd(go[1]);
    said_ = platform::UniqueFd(said[0]);
  }
  ~RequestOfNobody() {
    if (pid_ > 0)
      kill_and_reap(pid_);
  }
  RequestOfNobody(const RequestOfNobody&) = delete;
  RequestOfNobody& operator=(const RequestOfNobody&) = delete;

  char answer() {
    EXPECT_EQ(::write(go_.get(), "g", 1), 1);
    char r = 0;
    EXPECT_EQ(::read(said_.get(), &r, 1), 1);
    go_ = {};
    said_ = {};
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return r;
  }

private:
  pid_t pid_ = -1;
  platform::UniqueFd go_, said_;
};

// A listener of the other user at an address, in a process of its own, killed with this. ready():
// 'r' once it is there, 'e' where it could not be, 's' where this process cannot become that user.
class ListenerOfNobody {
public:
  enum class Serves { Anyone, NoRequest, NeverListens };

  ListenerOfNobody(const sockaddr_un& a, socklen_t len, Serves serves) {
    int ready[2] = {-1, -1};
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      char r = 's';
      platform::UniqueFd s;
      if (become_nobody()) {
        s = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const bool bound = ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), len) == 0;
        r = bound && (serves == Serves::NeverListens || ::listen(s.get(), 8) == 0) ? 'r' : 'e';
      }
      (void)::write(ready[1], &r, 1);
      for (;;) {
        if (serves != Serves::Anyone)
          ::pause();
        const int c = ::accept(s.get(), nullptr, nullptr);
        if (c < 0)
          ::_exit(0);
        (void)::write(c, "ok\n", 3);
        ::close(c);
      }
    }
    ::close(ready[1]);
    EXPECT_EQ(::read(ready[0], &ready_, 1), 1);
    ::close(ready[0]);
  }
  ~ListenerOfNobody() {
    if (pid_ > 0)
      kill_and_reap(pid_);
  }
  ListenerOfNobody(const ListenerOfNobody&) = delete;
  ListenerOfNobody& operator=(const ListenerOfNobody&) = delete;

  char ready() const { return ready_; }

private:
  pid_t pid_ = -1;
  char ready_ = 0;
};

// Another user's request: the first brings nothing forward and says nothing.
TEST(ComeForward, ARequestOfAnotherUserIsNotAnswered) {
  const FolderNobodyReaches folder("shared", false);
  if (!folder.skip().empty())
    GTEST_SKIP() << folder.skip();
  const fs::path& dir = folder.path();
  RequestOfNobody asker([&dir] {
    const auto a = platform::ask_first_to_come_forward(dir, std::chrono::seconds(60));
    return a == Came ? 'C' : a == NoAnswer ? 'A' : 'L';
  });
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held) << lock.reason;
  Listening first(dir, lock, true);
  // Anyone may connect; what answers them is the peer check alone.
  ASSERT_EQ(::chmod((dir / platform::kInstanceSocketName).c_str(), 0666), 0);
  const char r = asker.answer();
  if (r == 's')
    GTEST_SKIP() << "no privilege to become uid " << kNobody;
  EXPECT_EQ(r, 'A') << "the other user's request reached the socket and had no answer (C: came "
                       "forward, L: never reached it)";
  // Requests are taken in the order they came: once ours is answered, theirs has been seen.
  EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), Came);
  EXPECT_EQ(first.presented.load(), 1) << "only our own request brought the window forward";
}

// Another user's listener at the socket's name, one that answers anyone: no first of ours.
TEST(ComeForward, AListenerOfAnotherUserIsNoAnswer) {
  const FolderNobodyReaches folder("theirs", true);
  if (!folder.skip().empty())
    GTEST_SKIP() << folder.skip();
  const fs::path& dir = folder.path();
  sockaddr_un a;
  const socklen_t len = path_address(dir / platform::kInstanceSocketName, a);
  const ListenerOfNobody listener(a, len, ListenerOfNobody::Serves::Anyone);
  if (listener.ready() == 's')
    GTEST_SKIP() << "no privilege to become uid " << kNobody;
  ASSERT_EQ(listener.ready(), 'r') << "the other user's listener could not listen";
  EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), NoAnswer)
      << "an answer from another user's socket is no first of ours";
}

fs::path socket_path(const fs::path& dir) {
  return dir / platform::kInstanceSocketName;
}

std::optional<ino_t> socket_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return std::nullopt;
  return st.st_ino;
}

// Asks until the first answers: it is told of the change at once and makes its socket again, and
// until then a request finds no listener, or one that never answers. The bound only ends a test
// that would hang.
bool brought_forward(const fs::path& dir) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (platform::ask_first_to_come_forward(dir, std::chrono::seconds(2)) == Came)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A socket that never answers, listening or not, put at `p` in place of what is there.
platform::UniqueFd bound_socket(const fs::path& p, bool listening) {
  const fs::path tmp(p.native() + ".tmp");
  platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a;
  const socklen_t len = path_address(tmp, a);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), len), 0);
  if (listening) {
    EXPECT_EQ(::listen(s.get(), 8), 0);
  }
  fs::rename(tmp, p);
  return s;
}

std::vector<fs::path> set_aside_sockets(const fs::path& dir) {
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("instance.sock.broken-"))
      aside.push_back(e.path());
  return aside;
}

// Whatever happens to the socket's name while the first runs, the first makes its socket there
// again by itself, each time, and a later start brings it forward; what stood there is kept.
TEST(ComeForward, TheFirstKeepsItsSocketAtItsNameWhateverHappensToIt) {
  struct Row {
    const char* name;
    mode_t kept; // what is set aside each time; 0: nothing
    std::function<void(const fs::path&)> change;
  };
  std::vector<platform::UniqueFd> others; // sockets another program holds open
  const std::vector<Row> rows = {
      {"deleted", 0, [](const fs::path& p) { fs::remove(p); }},
      {"renamed away", 0, [](const fs::path& p) { fs::rename(p, fs::path(p.native() + ".old")); }},
      {"replaced by a regular file", S_IFREG,
       [](const fs::path& p) {
         const fs::path tmp(p.native() + ".tmp");
         write_text(tmp, "kept");
         fs::rename(tmp, p);
       }},
      {"replaced by a folder", S_IFDIR,
       [](const fs::path& p) {
         // The first may make its socket again between the two.
         do
           fs::remove(p);
         while (::mkdir(p.c_str(), 0700) != 0);
       }},
      {"replaced by a socket nobody listens on", 0,
       [](const fs::path& p) { (void)bound_socket(p, false); }},
      {"replaced by a socket that never answers", 0,
       [&](const fs::path& p) { others.push_back(bound_socket(p, true)); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = current_home().root() / "kept" / std::to_string(n++);
    auto lock = platform::take_instance_lock(dir);
    ASSERT_EQ(lock.state, State::Held) << lock.reason;
    Listening first(dir, lock, true);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      ASSERT_TRUE(socket_at(socket_path(dir))) << "the first's socket at its name";
      row.change(socket_path(dir));
      ASSERT_TRUE(brought_forward(dir)) << "the first never listened again";
      EXPECT_EQ(first.presented.load(), round);
      const auto aside = set_aside_sockets(dir);
      ASSERT_EQ(aside.size(), row.kept ? static_cast<size_t>(round) : 0u);
      for (const fs::path& a : aside) {
        struct stat st {};
        ASSERT_EQ(::lstat(a.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, row.kept) << "kept as it was";
        if (row.kept == S_IFREG) {
          EXPECT_EQ(read_text(a), "kept");
        }
      }
    }
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(platform::kInstanceSocketNextPrefix))
          << "left behind: " << e.path();
  }
}

// Two programs that each took a lock (the first's lock file was lost, and a start went on as a
// first meanwhile): only the one whose lock is at the lock's name keeps the socket's name. Were
// both to take it back, each would undo the other's socket without end.
TEST(ComeForward, OnlyTheHolderOfTheLockAtItsNameTakesTheSocketsNameBack) {
  const fs::path dir = data_dir();
  auto lost = platform::take_instance_lock(dir);
  ASSERT_EQ(lost.state, State::Held);
  Listening earlier(dir, lost, true);
  fs::remove(lock_path(dir));
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held) << "a new lock file";
  Listening first(dir, lock, true);
  for (int round = 1; round <= 3; ++round) {
    fs::remove(socket_path(dir));
    ASSERT_TRUE(brought_forward(dir));
    EXPECT_EQ(first.presented.load(), round);
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), Came);
  EXPECT_EQ(first.presented.load(), 8);
  EXPECT_EQ(earlier.presented.load(), 0) << "the earlier program took the name back";
}

// Gone with the first: its own socket, never one that another first put at the name since.
TEST(ComeForward, TheFirstRemovesOnlyItsOwnSocket) {
  const fs::path dir = data_dir();
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held);
  {
    Listening first(dir, lock, true);
    EXPECT_TRUE(socket_at(socket_path(dir)));
  }
  EXPECT_FALSE(fs::exists(socket_path(dir)));
  auto other = std::make_unique<Listening>(dir, lock, true);
  fs::remove(lock_path(dir)); // the name is not this first's to take back
  auto theirs = bound_socket(socket_path(dir), true);
  const auto planted = socket_at(socket_path(dir));
  other.reset();
  EXPECT_EQ(socket_at(socket_path(dir)), planted) << "another's socket was removed";
}

// Whatever was left at the name the first once made its sockets under (a folder, a file), the
// first listens, and listens again, under names of its own, and leaves what it found as it was.
TEST(ComeForward, NothingLeftBesideTheSocketKeepsTheFirstFromListening) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::function<void(const fs::path&)> check;
  };
  const std::vector<Row> rows = {
      {"a folder with a file in it", [](const fs::path& p) { write_text(p / "inside", "x"); },
       [](const fs::path& p) { EXPECT_EQ(read_text(p / "inside"), "x"); }},
      {"an empty folder", [](const fs::path& p) { fs::create_directories(p); },
       [](const fs::path& p) { EXPECT_TRUE(fs::is_empty(p)); }},
      {"a regular file", [](const fs::path& p) { write_text(p, "kept"); },
       [](const fs::path& p) { EXPECT_EQ(read_text(p), "kept"); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = current_home().root() / "left" / std::to_string(n++);
    const fs::path left = dir / "instance.next";
    fs::create_directories(dir);
    row.plant(left);
    auto lock = platform::take_instance_lock(dir);
    ASSERT_EQ(lock.state, State::Held) << lock.reason;
    Listening first(dir, lock, true);
    ASSERT_TRUE(first.listener);
    EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), Came);
    for (int round = 1; round <= 2; ++round) {
      fs::remove(socket_path(dir));
      ASSERT_TRUE(brought_forward(dir)) << "round " << round << ": the first never listened again";
    }
    EXPECT_EQ(first.presented.load(), 3);
    row.check(left);
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(platform::kInstanceSocketNextPrefix))
          << "left behind: " << e.path();
  }
}

// Something that comes back at the socket's name again and again (a tool that restores the
// folder's files) is set aside each time, and only the latest few are kept.
TEST(ComeForward, OnlyTheLatestOfWhatIsSetAsideAtTheSocketsNameAreKept) {
  const fs::path dir = data_dir();
  auto lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held);
  Listening first(dir, lock, true);
  constexpr int kRounds = 8;
  const int kept = static_cast<int>(platform::kInstanceSetAsideKept);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const fs::path tmp(socket_path(dir).native() + ".tmp");
    write_text(tmp, std::to_string(round));
    fs::rename(tmp, socket_path(dir));
    ASSERT_TRUE(brought_forward(dir)) << "the first never listened again";
    std::set<std::string> rounds, latest;
    for (const fs::path& a : set_aside_sockets(dir))
      rounds.insert(read_text(a));
    for (int r = std::max(1, round - kept + 1); r <= round; ++r)
      latest.insert(std::to_string(r));
    EXPECT_EQ(rounds, latest) << "the latest are kept, and only they";
  }
}

// Anyone on the machine may connect to an abstract name: a request of another user there is
// closed unanswered and brings nothing forward.
TEST(ComeForward, ARequestOfAnotherUserAtTheNameIsNotAnswered) {
  const fs::path dir = data_dir();
  fs::create_directories(dir);
  const auto name = platform::instance_name_of(dir);
  ASSERT_TRUE(name);
  // It waits for an answer as long as the connection lasts: 'A' when it ends with none, 'C' when
  // anything came.
  RequestOfNobody asker([&name] {
    platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    const socklen_t len = abstract_address(*name, a);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0)
      return 'L';
    char c;
    return ::read(s.get(), &c, 1) > 0 ? 'C' : 'A';
  });
  auto start = platform::start_instance(dir, std::chrono::seconds(60));
  ASSERT_EQ(start.name.state, platform::InstanceName::State::Held) << start.name.reason;
  Listening first(dir, start.lock, true, std::move(start.name));
  const char r = asker.answer();
  if (r == 's')
    GTEST_SKIP() << "no privilege to become uid " << kNobody;
  EXPECT_EQ(r, 'A') << "the other user's request had an answer (C), or never reached the name (L)";
  EXPECT_EQ(platform::ask_at_name(*name, std::chrono::seconds(60)), platform::Asked::Came);
  EXPECT_EQ(first.presented.load(), 1) << "only our own request brought the window forward";
}

// A second start in a process of its own, forked before the test takes the lock (the child would
// share a lock it inherits) or starts a thread; it runs start_instance once told to go, and its
// log lines come through a pipe.
class SecondStart {
public:
  struct Result {
    Outcome outcome;
    State state;
    bool found_held;
    std::chrono::milliseconds took;
    std::string log;
  };

  SecondStart(const fs::path& dir, std::chrono::milliseconds bound) {
    int go[2], err[2];
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(err[0]);
      ::dup2(err[1], 2);
      char c;
      if (::read(go[0], &c, 1) != 1)
        ::_exit(99);
      auto r = platform::start_instance(dir, bound);
      ::_exit(static_cast<int>(r.outcome) * 10 + static_cast<int>(r.lock.state) +
              (r.found_held ? 100 : 0));
    }
    ::close(go[0]);
    ::close(err[1]);
    go_ = platform::UniqueFd(go[1]);
    log_ = std::make_unique<ChildLog>(platform::UniqueFd(err[0]));
  }
  ~SecondStart() {
    if (pid_ > 0)
      kill_and_reap(pid_);
  }
  SecondStart(const SecondStart&) = delete;
  SecondStart& operator=(const SecondStart&) = delete;

  void go() {
    began_ = std::chrono::steady_clock::now();
    EXPECT_EQ(::write(go_.get(), "g", 1), 1);
  }
  // The start has found the lock held and asks the first.
  bool found_held() { return log_->wait_for("请它把窗口带到前面"); }
  Result finish() {
    Result r{};
    r.log = log_->all();
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 99) << r.log;
    const int code = WEXITSTATUS(status);
    r.found_held = code >= 100;
    r.outcome = static_cast<Outcome>(code % 100 / 10);
    r.state = static_cast<State>(code % 10);
    return r;
  }

private:
  pid_t pid_ = -1;
  platform::UniqueFd go_;
  std::unique_ptr<ChildLog> log_;
  std::chrono::steady_clock::time_point began_;
};

// A first as the program makes it: start_instance takes the lock and the name, and the listener
// serves both, its loop running from the start (`turning`) or not yet.
struct First {
  platform::InstanceStart start;
  std::unique_ptr<Listening> listening;
  First(const fs::path& dir, bool turning)
      : start(platform::start_instance(dir, std::chrono::seconds(60))) {
    EXPECT_EQ(start.outcome, Outcome::First);
    EXPECT_EQ(start.lock.state, State::Held) << start.lock.reason;
    EXPECT_EQ(start.name.state, platform::InstanceName::State::Held) << start.name.reason;
    listening = std::make_unique<Listening>(dir, start.lock, turning, std::move(start.name));
  }
  int presented() const { return listening->presented.load(); }
};

// What may become of a data folder while its first runs.
struct FolderChange {
  const char* name;
  std::function<void(const fs::path&)> change;
  bool folder_after; // a folder stands at the name afterwards
};
const std::vector<FolderChange>& folder_changes() {
  static const std::vector<FolderChange> rows = {
      {"renamed", [](const fs::path& d) { fs::rename(d, fs::path(d.native() + ".moved")); }, false},
      {"deleted", [](const fs::path& d) { fs::remove_all(d); }, false},
      {"replaced by an empty folder",
       [](const fs::path& d) {
         fs::rename(d, fs::path(d.native() + ".moved"));
         fs::create_directories(d);
       },
       true},
      {"replaced by an older copy with its lock file and a socket nobody listens on",
       [](const fs::path& d) {
         fs::rename(d, fs::path(d.native() + ".moved"));
         write_text(lock_path(d), "");
         (void)bound_socket(socket_path(d), false);
       },
       true},
  };
  return rows;
}

// Whatever became of the data folder, a second start finds the first at the home's name, brings
// its window forward, and makes nothing in a data folder that is not the first's: no folder where
// there is none, nothing new in one that stands there now.
TEST(SecondStart, FindsTheFirstWhateverBecameOfItsDataFolder) {
  int n = 0;
  for (const FolderChange& row : folder_changes()) {
    SCOPED_TRACE(row.name);
    const fs::path dir = current_home().root() / "homes" / std::to_string(n++) / ".pebblix";
    SecondStart second(dir, std::chrono::seconds(90));
    First first(dir, true);
    row.change(dir);
    ASSERT_EQ(fs::exists(dir), row.folder_after);
    const auto before = row.folder_after ? names_in(dir) : std::vector<std::string>{};
    second.go();
    const auto r = second.finish();
    EXPECT_EQ(r.outcome, Outcome::CameForward) << r.log;
    EXPECT_EQ(first.presented(), 1);
    EXPECT_EQ(fs::exists(dir), row.folder_after) << "a data folder was made";
    if (row.folder_after) {
      EXPECT_EQ(names_in(dir), before) << "the folder there now was changed";
    }
  }
}

// Another user who holds the home's name first (anyone may bind an abstract name): the start goes
// on as the first, believing nothing of it, and a second start finds that first at the socket in
// the data folder.
TEST(SecondStart, ANameAnotherUserHoldsNeitherKeepsTheStartOutNorIsBelieved) {
  using Serves = ListenerOfNobody::Serves;
  const std::vector<std::pair<const char*, Serves>> rows = {
      {"answering anyone", Serves::Anyone},
      {"listening, never taking a request", Serves::NoRequest},
      {"bound, never listening", Serves::NeverListens},
  };
  int n = 0;
  for (const auto& [what, serves] : rows) {
    SCOPED_TRACE(what);
    const fs::path dir = current_home().root() / "squatted" / std::to_string(n++) / ".pebblix";
    fs::create_directories(dir.parent_path());
    const auto name = platform::instance_name_of(dir);
    ASSERT_TRUE(name);
    SecondStart second(dir, std::chrono::seconds(90));
    sockaddr_un a;
    const socklen_t len = abstract_address(*name, a);
    const ListenerOfNobody squatter(a, len, serves);
    if (squatter.ready() == 's')
      GTEST_SKIP() << "no privilege to become uid " << kNobody;
    ASSERT_EQ(squatter.ready(), 'r') << "the other user could not take the name";
    auto start = platform::start_instance(dir, std::chrono::seconds(60));
    EXPECT_EQ(start.outcome, Outcome::First) << "the other user's name kept the start out";
    ASSERT_EQ(start.lock.state, State::Held) << start.lock.reason;
    EXPECT_EQ(start.name.state, platform::InstanceName::State::Taken);
    EXPECT_FALSE(start.found_held) << "the other user's name was taken for a first";
    {
      Listening first(dir, start.lock, true, std::move(start.name));
      second.go();
      const auto got = second.finish();
      EXPECT_EQ(got.outcome, Outcome::CameForward) << got.log;
      EXPECT_EQ(first.presented.load(), 1);
    }
  }
}

// Takes the lock as a first does and lets `second` go: back once it has found the lock held and
// asks the first.
void hold_lock_until_second_asks(const fs::path& dir, SecondStart& second,
                                 platform::InstanceLock& lock) {
  lock = platform::take_instance_lock(dir);
  ASSERT_EQ(lock.state, State::Held);
  second.go();
  ASSERT_TRUE(second.found_held()) << "the second start never found the lock held";
}

// A first that is still starting listens late and answers only once its main loop runs: the
// second start waits for it, and its one request brings the window forward once.
TEST(SecondStart, AFirstStillStartingIsBroughtForwardOnceItsLoopRuns) {
  const fs::path dir = data_dir();
  SecondStart second(dir, std::chrono::seconds(90));
  platform::InstanceLock lock;
  ASSERT_NO_FATAL_FAILURE(hold_lock_until_second_asks(dir, second, lock));
  Listening first(dir, lock, false);
  // A slow start: its loop runs well after any short wait of the second start would have ended.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  first.turn();
  const auto r = second.finish();
  EXPECT_EQ(r.outcome, Outcome::CameForward) << r.log;
  EXPECT_TRUE(r.found_held);
  // Requests are taken in order: once ours is answered, every one of the second start's is seen.
  EXPECT_EQ(platform::ask_first_to_come_forward(dir, std::chrono::seconds(60)), Came);
  EXPECT_EQ(first.presented.load(), 2) << "the second start's requests, and ours";
}

// A first that ends without answering (its window has closed) lets the lock go: the second start
// takes it and goes on as the first.
TEST(SecondStart, GoesOnAsTheFirstOnceTheFirstLetsTheLockGo) {
  const fs::path dir = data_dir();
  SecondStart second(dir, std::chrono::seconds(90));
  platform::InstanceLock lock;
  ASSERT_NO_FATAL_FAILURE(hold_lock_until_second_asks(dir, second, lock));
  lock = {};
  const auto r = second.finish();
  EXPECT_EQ(r.outcome, Outcome::First) << r.log;
  EXPECT_EQ(r.state, State::Held) << "the lock is the second start's now";
  EXPECT_TRUE(r.found_held);
}

// A first that holds the home and does not answer: no answer once the bound has passed, not
// before it, whether it listens or not.
TEST(SecondStart, AFirstThatDoesNotAnswerIsNoAnswerOnceTheBoundHasPassed) {
  constexpr std::chrono::milliseconds kBound{1500};
  enum class Hung { Silent, Listens, AtItsNameAlone };
  const std::vector<std::pair<const char*, Hung>> rows = {
      {"nothing listens", Hung::Silent},
      {"listening, its loop never runs", Hung::Listens},
      {"at its name, its loop never runs, its data folder renamed", Hung::AtItsNameAlone},
  };
  int n = 0;
  for (const auto& [what, hung] : rows) {
    SCOPED_TRACE(what);
    const fs::path dir = current_home().root() / "hung" / std::to_string(n++) / ".pebblix";
    SecondStart second(dir, kBound);
    platform::InstanceLock lock;
    std::unique_ptr<Listening> listening;
    std::unique_ptr<First> first;
    if (hung == Hung::AtItsNameAlone) {
      first = std::make_unique<First>(dir, false);
      fs::rename(dir, fs::path(dir.native() + ".moved"));
    } else {
      lock = platform::take_instance_lock(dir);
      ASSERT_EQ(lock.state, State::Held);
      if (hung == Hung::Listens)
        listening = std::make_unique<Listening>(dir, lock, false);
    }
    second.go();
    const auto r = second.finish();
    EXPECT_EQ(r.outcome, Outcome::NoAnswer) << r.log;
    EXPECT_TRUE(r.found_held);
    EXPECT_GE(r.took, kBound) << "it waited for the first";
    if (listening) {
      EXPECT_EQ(listening->presented.load(), 0);
    }
    if (first) {
      EXPECT_EQ(first->presented(), 0);
      EXPECT_FALSE(fs::exists(dir)) << "a data folder was made";
    }
  }
}

// Whatever happened to the lock file, a first that answers on its socket is brought forward: the
// start that could take a lock asks there before it trusts it.
TEST(SecondStart, AFirstWhoseLockFileWasLostIsStillBroughtForward) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Row> rows = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"set aside", [](const fs::path& p) { fs::rename(p, fs::path(p.native() + ".old")); }},
      {"replaced by a FIFO",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = current_home().root() / "lost" / std::to_string(n++);
    SecondStart second(dir, std::chrono::seconds(90));
    auto lock = platform::take_instance_lock(dir);
    ASSERT_EQ(lock.state, State::Held);
    Listening first(dir, lock, true);
    row.change(lock_path(dir));
    second.go();
    const auto r = second.finish();
    EXPECT_EQ(r.outcome, Outcome::CameForward) << r.log;
    EXPECT_FALSE(r.found_held) << "it took a lock of its own, then asked";
    EXPECT_EQ(first.presented.load(), 1);
  }
}

} // namespace
} // namespace pebblix::test
