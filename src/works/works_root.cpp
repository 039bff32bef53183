#include "works/works_root.hpp"

#include <climits>
#include <cstdlib>

#include "platform/folders.hpp"
#include "platform/fs.hpp"

namespace pebblix::works {

AppResult<fs::path> works_root_dir() {
  auto home = platform::home_dir();
  if (!home)
    return std::unexpected(AppError::db_op("找不到用户主目录"));
  fs::path root = *home / "Pebblix";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!ec && !fs::is_directory(root, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return std::unexpected(AppError::db_op("创建 Pebblix 根 " + root.string() +
                                           " 失败: " + platform::io_error_text(ec)));
  return root;
}

std::expected<fs::path, std::error_code> canonical_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr)
    return std::unexpected(std::error_code(errno, std::system_category()));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty())
      continue; // a trailing separator of the outer path
    if (i == inner.end() || *i != *o)
      return false;
  }
  return true;
}

std::expected<WithinRoot, WithinRootError> canonical_within_root(const fs::path& folder,
                                                                 bool allow_root) {
  auto canon = canonical_path(folder);
  if (!canon)
    return std::unexpected(CanonicalizeFailed{canon.error()});
  auto root = works_root_dir();
  if (!root)
    return std::unexpected(RootFailed{root.error()});
  auto root_canon = canonical_path(*root);
  if (!root_canon)
    return std::unexpected(RootCanonicalizeFailed{root_canon.error()});
  if (!path_within(*canon, *root_canon) || (!allow_root && *canon == *root_canon))
    return std::unexpected(OutsideRoot{*canon, *root_canon});
  return WithinRoot{*canon, *root_canon};
}

namespace {

// \\?\…, \\.\…, \\server\share and their forward-slash spellings: never a local folder of ours.
bool has_windows_network_prefix(std::string_view p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

} // namespace

AppError within_root_error(const WithinRootError& e, std::string_view missing,
                           std::string_view outside) {
  struct Text {
    std::string_view missing, outside;
    AppError operator()(const CanonicalizeFailed& e) const {
      return AppError::db_op(std::string(missing) + ": " + platform::io_error_text(e.ec));
    }
    AppError operator()(const RootFailed& e) const { return e.error; }
    AppError operator()(const RootCanonicalizeFailed& e) const {
      return AppError::db_op("pebblix root canonicalize: " + platform::io_error_text(e.ec));
    }
    AppError operator()(const OutsideRoot& e) const {
      return AppError::db_op(std::string(outside) + ": " + e.folder.string() + " 不在 " +
                             e.root.string() + " 下");
    }
  };
  return std::visit(Text{missing, outside}, e);
}

AppResult<fs::path> validate_project_dir(std::string_view project_dir) {
  if (platform::has_parent_component(project_dir))
    return std::unexpected(AppError::db_op("project_dir 含 .."));
  if (has_windows_network_prefix(project_dir))
    return std::unexpected(AppError::db_op("project_dir 不支持 UNC / Verbatim path"));
  auto within = canonical_within_root(fs::path(std::string(project_dir)), true);
  if (!within) {
    struct Text {
      std::string operator()(const CanonicalizeFailed& e) const {
        return "project_dir canonicalize: " + platform::io_error_text(e.ec);
      }
      std::string operator()(const RootFailed& e) const { return e.error.display(); }
      std::string operator()(const RootCanonicalizeFailed& e) const {
        return "pebblix root canonicalize: " + platform::io_error_text(e.ec);
      }
      std::string operator()(const OutsideRoot&) const { return "project_dir 不在 pebblix 根下"; }
    };
    return std::unexpected(AppError::db_op(std::visit(Text{}, within.error())));
  }
  std::error_code ec;
  if (!fs::is_directory(within->folder, ec))
    return std::unexpected(AppError::db_op("project_dir 不是目录"));
  return within->folder;
}

} // namespace pebblix::works
