/*
 * Resolves folders and files named by a caller and refuses those outside the works root. Folder
 * checks meet in canonical_within_root, which compares two resolved paths; file access meets in
 * open_work_file, and reading or naming a file then works on the descriptor it opened. Nothing is
 * kept between calls: each check fetches the root again through works_root_dir, which may create
 * it. Failures stay typed values until a caller words them.
 */
#include "works/works_root.hpp"

#include <climits>
#include <cstdlib>

#include "platform/folders.hpp"
#include "platform/fs.hpp"

namespace pebblix::works {

AppResult<fs::path> works_root_dir(const platform::Paths& at) {
  if (at.works_root.empty())
    return std::unexpected(AppError::db_op("找不到用户主目录"));
  const fs::path& root = at.works_root;
  std::error_code ec;
  fs::create_directories(root, ec);
  // The second !ec is tested after is_directory has run, so a failed lookup keeps its own error
  // instead of being overwritten with not_a_directory.
  if (!ec && !fs::is_directory(root, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return std::unexpected(AppError::db_op("创建 Pebblix 根 " + root.string() +
                                           " 失败: " + platform::io_error_text(ec)));
  return root;
}

std::expected<fs::path, std::error_code> canonical_path(const fs::path& p) {
  // With a null buffer realpath allocates the result itself, so it is copied into a path and then
  // freed here.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr)
    return std::unexpected(std::error_code(errno, std::system_category()));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Purely textual, so both paths should already be canonical. Comparing components rather than
// characters keeps /h/Pebblix2 out of /h/Pebblix: the third components differ although one string
// begins with the other.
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

std::expected<WithinRoot, WithinRootError>
canonical_within_root(const fs::path& folder, bool allow_root, const platform::Paths& at) {
  // The folder is resolved before the root is fetched, so a missing folder is reported as such and
  // the root is not created for it.
  auto canon = canonical_path(folder);
  if (!canon)
    return std::unexpected(CanonicalizeFailed{canon.error()});
  auto root = works_root_dir(at);
  if (!root)
    return std::unexpected(RootFailed{root.error()});
  // The root may itself be reached through a link; without resolving it too, a folder truly inside
  // would not match.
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
  // Either separator counts in both places, so //home/x is refused while /home/x passes.
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

} // namespace

AppError within_root_error(const WithinRootError& e, std::string_view missing,
                           std::string_view outside) {
  // One overload per alternative: a new kind of error in the variant will not compile until it is
  // worded here.
  struct Text {
    std::string_view missing, outside;
    AppError operator()(const CanonicalizeFailed& e) const {
      return AppError::db_op(std::string(missing) + ": " + platform::io_error_text(e.ec));
    }
    // Already worded by works_root_dir, so it passes through without the caller's subject.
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

AppResult<void> check_name_argument(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(AppError::db_op(std::string(what) + " 含 NUL 字符"));
  return {};
}

AppResult<void> check_path_argument(std::string_view text, std::string_view what) {
  if (auto r = check_name_argument(text, what); !r)
    return r;
  std::string_view last = text;
  // Trailing separators go first, so "a/..//" is cut to "a/.." and its last component is found to
  // be "..". "a/..b" passes, and so does "a/../b", since only the end is looked at.
  while (!last.empty() && (last.back() == '/' || last.back() == '\\'))
    last.remove_suffix(1);
  if (size_t sep = last.find_last_of("/\\"); sep != std::string_view::npos)
    last.remove_prefix(sep + 1);
  if (!text.empty() && (last == "." || last == ".."))
    return std::unexpected(AppError::db_op(std::string(what) + " 不能以 . 或 .. 结尾"));
  return {};
}

std::expected<platform::UniqueFd, std::error_code> open_work_file(const fs::path& file,
                                                                  const platform::Paths& at) {
  auto root = works_root_dir(at);
  if (!root)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto root_canon = canonical_path(*root);
  if (!root_canon)
    return std::unexpected(root_canon.error());
  auto fd = platform::open_regular_within(file, *root_canon);
  // These refusals are folded into "no such file", so callers handle them like a missing file.
  // Other errors, such as a denied permission, keep their code.
  if (!fd && (fd.error() == std::errc::cross_device_link ||
              fd.error() == std::errc::invalid_argument || fd.error() == std::errc::too_many_links))
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return fd;
}

std::expected<std::string, std::error_code> read_work_file(const fs::path& file, size_t limit,
                                                           const platform::Paths& at) {
  auto fd = open_work_file(file, at);
  if (!fd)
    return std::unexpected(fd.error());
  // Reads the descriptor, not the path, so a name swapped after the opening cannot change which
  // file is read.
  return platform::read_regular_fd(fd->get(), limit);
}

std::expected<fs::path, std::error_code> resolve_work_file(const fs::path& file,
                                                           const platform::Paths& at) {
  auto fd = open_work_file(file, at);
  if (!fd)
    return std::unexpected(fd.error());
  // The descriptor closes on return: the caller gets a name, not a hold on the file.
  return platform::fd_path(fd->get());
}

AppResult<fs::path> validate_project_dir(std::string_view project_dir, const platform::Paths& at) {
  if (auto r = check_name_argument(project_dir, "project_dir"); !r)
    return std::unexpected(r.error());
  // Must look at the raw text, because resolving the path would remove the ".." components.
  if (platform::has_parent_component(project_dir))
    return std::unexpected(AppError::db_op("project_dir 含 .."));
  if (has_windows_network_prefix(project_dir))
    return std::unexpected(AppError::db_op("project_dir 不支持 UNC / Verbatim path"));
  // True lets the works root itself pass as a project folder.
  auto within = canonical_within_root(fs::path(std::string(project_dir)), true, at);
  if (!within) {
    // Worded apart from within_root_error: here the text for an outside folder names neither path.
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
  // A failed lookup also gives false, so it is reported as not being a folder.
  if (!fs::is_directory(within->folder, ec))
    return std::unexpected(AppError::db_op("project_dir 不是目录"));
  return within->folder;
}

} // namespace pebblix::works
