/*
 * Checks how the works root is made and how a path is judged to lie inside it, using real folders,
 * files and symbolic links in a temporary home. Validation is followed from the raw text through
 * the resolved path to the containment test, and error texts are compared as well as outcomes.
 */
#include "works/works_root.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "works_test_util.hpp"

namespace pebblix::works {
namespace {
using namespace test;
using pebblix::test::write_text;

TEST(WorksRoot, IsPebblixInHomeAndIsCreatedOnEveryCall) {
  auto r = works_root_dir(paths());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, root());
  EXPECT_TRUE(fs::is_directory(root()));
  // Removing the root between the calls shows that the second one creates the folder again instead
  // of relying on the first.
  fs::remove_all(root());
  ASSERT_TRUE(works_root_dir(paths()).has_value());
  EXPECT_TRUE(fs::is_directory(root()));
}

// A plain file occupies the root's path, so creating the directory must fail. Only the start of
// the text is compared, because the system's reason follows it.
TEST(WorksRoot, BlockedRootGivesTheCreateText) {
  write_text(root(), "a file where the root should be");
  auto r = works_root_dir(paths());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::DbOp);
  EXPECT_TRUE(r.error().text().starts_with("创建 Pebblix 根 " + root().string() + " 失败: "))
      << r.error().text();
}

TEST(ValidateProjectDir, TableOverRealFoldersAndLinks) {
  const fs::path home = pebblix::test::current_home().home();
  fs::path game = make_work("game");
  // Shares the root's leading characters without being inside it, so a bare string prefix test
  // would wrongly accept it.
  fs::create_directories(home / "Pebblix2" / "game");
  fs::create_directories(home / "outside");
  fs::create_symlink(home / "outside", root() / "link-out");
  fs::create_symlink(game, home / "link-in");

  struct Case {
    std::string input;
    std::string expect; // "ok:<path>" or the error text (prefix when it ends with "…")
  };
  // Results come back resolved, so expectations start from the resolved root. The root must
  // already exist here, since resolving a missing path throws; make_work has created it.
  const std::string rootc = canon(root()).string();
  // The text is judged before the file system: game/../game would resolve inside the root but is
  // still refused for its dots. Links are judged by their target, so link-in passes from outside
  // the root while link-out fails from within it.
  const std::vector<Case> cases = {
      {root().string(), "ok:" + rootc},
      {game.string(), "ok:" + rootc + "/game"},
      {game.string() + "/.", "ok:" + rootc + "/game"},
      {(home / "link-in").string(), "ok:" + rootc + "/game"},
      {game.string() + "/../game", "project_dir 含 .."},
      {game.string() + "\\..\\game", "project_dir 含 .."},
      {"..", "project_dir 含 .."},
      {"\\\\?\\" + game.string(), "project_dir 不支持 UNC / Verbatim path"},
      {"\\\\.\\C:\\Pebblix\\game", "project_dir 不支持 UNC / Verbatim path"},
      {"\\\\server\\share\\game", "project_dir 不支持 UNC / Verbatim path"},
      {"//server/share/game", "project_dir 不支持 UNC / Verbatim path"},
      {(home / "Pebblix2" / "game").string(), "project_dir 不在 pebblix 根下"},
      {(root() / "link-out").string(), "project_dir 不在 pebblix 根下"},
      {home.string(), "project_dir 不在 pebblix 根下"},
      {(game / "index.html").string(), "project_dir 不是目录"},
      {(root() / "missing").string(),
       "project_dir canonicalize: No such file or directory (os error 2)"},
      {"", "project_dir canonicalize: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = validate_project_dir(c.input, paths());
    if (c.expect.starts_with("ok:")) {
      ASSERT_TRUE(r.has_value()) << c.input << " -> " << r.error().text();
      EXPECT_EQ(r->string(), c.expect.substr(3)) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().kind(), AppError::Kind::DbOp);
      EXPECT_EQ(r.error().text(), c.expect) << c.input;
    }
  }
}

// The folder passed in exists, so the failure comes from the blocked root. Here the creation error
// arrives with a further prefix in front of its own text.
TEST(ValidateProjectDir, RootFailureCarriesTheDisplayText) {
  fs::path elsewhere = pebblix::test::current_home().root() / "x";
  fs::create_directories(elsewhere);
  write_text(root(), "blocked");
  auto r = validate_project_dir(elsewhere.string(), paths());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("数据库操作失败: 创建 Pebblix 根 ")) << r.error().text();
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/Pebblix/game", "/a/Pebblix"));
  EXPECT_TRUE(path_within("/a/Pebblix", "/a/Pebblix"));
  EXPECT_TRUE(path_within("/a/Pebblix", "/a/Pebblix/"));
  EXPECT_FALSE(path_within("/a/Pebblix2", "/a/Pebblix"));
  EXPECT_FALSE(path_within("/a", "/a/Pebblix"));
}

TEST(CanonicalWithinRoot, RootItselfOnlyWhenAllowed) {
  ASSERT_TRUE(works_root_dir(paths()).has_value());
  EXPECT_TRUE(canonical_within_root(root(), true, paths()).has_value());
  auto r = canonical_within_root(root(), false, paths());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<OutsideRoot>(r.error()));
}

} // namespace
} // namespace pebblix::works
