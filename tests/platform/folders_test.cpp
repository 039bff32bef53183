/*
 * Checks which folders the platform functions return, create or refuse. The tests arrange the
 * temporary home and the environment first, since the paths follow the variables as they stand at
 * the call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/folders.hpp"
#include "support/temp_home.hpp"

namespace pebblix::platform {
namespace {
namespace fs = std::filesystem;

TEST(Folders, DataDirIsCreatedPrivateUnderHome) {
  auto d = data_dir_at(home_paths().data_dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, test::current_home().home() / ".pebblix");
  struct stat st {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(data_file_at(home_paths().data_dir, "state.db", {}).value(), *d / "state.db");
}

TEST(Folders, DataDirFailsWhenHomeIsAFile) {
  fs::path file = test::current_home().root() / "plainfile";
  test::write_text(file, "x");
  ::setenv("HOME", file.c_str(), 1);
  // A regular file cannot hold a child, so creating the folder fails here even for root, which a
  // setup based on permissions would not ensure.
  auto d = data_dir_at(home_paths().data_dir);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, DataDirError::Kind::Create);
}

TEST(Folders, XdgFoldersAndDesktop) {
  auto home = test::current_home().home();
  EXPECT_EQ(roaming_app_data_dir().value(), home / ".config");
  EXPECT_EQ(desktop_dir().value(), home / "Desktop");
  test::write_text(
      home / ".config/user-dirs.dirs",
      "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
  // The comment and the download entry are passed over, and $HOME in the value is expanded.
  EXPECT_EQ(desktop_dir().value(), home / "桌面");
  test::write_text(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
  EXPECT_EQ(desktop_dir().value(), "/srv/desk");
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1); // not absolute: ignored
  EXPECT_EQ(roaming_app_data_dir().value(), home / ".config");
}

TEST(Folders, PrivateTempIsOursAndRefusesALink) {
  auto t = private_temp_dir();
  ASSERT_TRUE(t) << t.error();
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(t->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The link leads to a real folder, so the refusal can only come from its being a link.
  fs::path run2 = test::current_home().root() / "run2";
  fs::create_directories(run2);
  fs::create_directories(test::current_home().root() / "elsewhere");
  fs::create_directory_symlink(test::current_home().root() / "elsewhere", run2 / "pebblix");
  ::setenv("XDG_RUNTIME_DIR", run2.c_str(), 1);
  EXPECT_FALSE(private_temp_dir());
}

} // namespace
} // namespace pebblix::platform
