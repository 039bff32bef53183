/*
 * Makes, reads and tidies the files of works, and stores attachments beside them in a temp folder.
 * Free functions share no state between calls: the paths and the clock come in as arguments, and a
 * failure goes back in the AppResult as text. A caller's name or path is checked before any file
 * is opened or written. Policy and shim are added when a page is created, so a plain read returns
 * the page as stored, and the clean read takes them off again.
 */
#include "works/project_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/reveal.hpp"
#include "platform/text.hpp"
#include "works/kv_shim.hpp"
#include "works/touched_projects.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {
namespace {

// Spelled out because std::isalnum depends on the locale and is undefined for a negative char,
// which a byte of multi-byte UTF-8 can be.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// '=' is left out on purpose: base64_error_text judges padding by its position, apart from the
// data symbols.
bool b64_symbol(char c) {
  return ascii_alnum(c) || c == '+' || c == '/';
}

// The stamp and the cleaned name cut to a file name's 255 bytes, keeping a short extension so
// the file still says what it holds.
std::string attachment_file_name(std::string_view stamp, std::string_view clean) {
  // The dot counts towards this limit, so at most 15 characters may follow it.
  constexpr size_t kKeptExtension = 16;
  std::string stem = std::string(stamp) + "_" + std::string(clean);
  size_t dot = stem.rfind('.');
  std::string suffix;
  // The cleaned name starts at stamp.size() + 1, so a dot there, as in ".png", belongs to the stem
  // and is no extension. For "a.png" the dot is one further on and 4 characters remain, so ".png"
  // is set apart and only the stem is left to be shortened.
  if (dot != std::string::npos && dot > stamp.size() + 1 && stem.size() - dot <= kKeptExtension) {
    suffix = stem.substr(dot);
    stem.resize(dot);
  }
  return platform::fit_file_name(stem, suffix);
}

} // namespace

Json to_json(const InstantProjectResult& r) {
  Json j = Json::object();
  j["project_dir"] = r.project_dir;
  j["project_url"] = r.project_url;
  return j;
}

// Drops what it does not keep instead of replacing it: "My App 2" gives "MyApp2". With '/' and '.'
// gone the result stays one path component, but a name wholly in another script comes out empty,
// which the caller must handle.
std::string project_name_slug(std::string_view name) {
  std::string out;
  for (char c : name)
    if (ascii_alnum(c) || c == '-' || c == '_')
      out += c;
  return out;
}

// Works by code point, not by byte: a multi-byte character becomes a single '_', so "é 1.png"
// gives "__1.png". Separators turn into '_' too, which keeps the result one path component.
std::string sanitize_attachment_name(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    size_t before = i;
    platform::next_scalar(name, i);
    out += (i - before == 1 && (ascii_alnum(c) || c == '-' || c == '.')) ? c : '_';
  }
  return out;
}

AppResult<InstantProjectResult> create_instant_project(std::string_view name, std::string_view html,
                                                       const platform::Clock& clock,
                                                       const platform::Paths& at) {
  if (auto r = check_name_argument(name, "name"); !r)
    return std::unexpected(r.error());
  auto root = works_root_dir(at);
  if (!root)
    return std::unexpected(AppError::db_op(root.error().display()));
  std::string slug = project_name_slug(name);
  if (slug.empty())
    slug = "template";
  const fs::path folder = *root / (platform::file_stamp_utc(clock.now()) + "_" + slug);
  std::error_code ec;
  // A folder that already exists is no error here, so two calls with the same stamp and slug end
  // in the same folder.
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        AppError::db_op("create_dir " + folder.string() + ": " + platform::io_error_text(ec)));
  const fs::path index = folder / "index.html";
  // Policy and shim go in before the page is written: no moment on disk without them. A page
  // that holds the shim already is written as it is.
  const std::string page =
      html.find(kShimMarker) != std::string_view::npos
          ? std::string(html)
          : inject_csp_and_kv_shim(html, kv_store_text(read_kv_store(folder, at)));
  if (auto w = platform::write_file_atomic(index, page); !w)
    return std::unexpected(
        AppError::db_op("write " + index.string() + ": " + platform::io_error_text(w.error())));
  // The size logged is that of the html handed in, without the policy and shim added to the page.
  platform::logf("→ 秒出模板: {} → {} bytes\n", folder.string(), html.size());
  std::string dir = platform::lossy_utf8(folder.string());
  return InstantProjectResult{dir, dir}; // "/" is already the separator
}

AppResult<unsigned> cleanup_workspace_junk(const platform::Paths& at) {
  auto root = works_root_dir(at);
  if (!root)
    return std::unexpected(AppError::db_op(root.error().display()));
  return remove_files_named(*root, [](std::string_view n) {
    return n.starts_with("_") || n.starts_with("temp_") || n.starts_with("tmp_") ||
           n.starts_with("extract_") || n.starts_with(".pebblix") || n == "thumbs.db";
  });
}

// Finds the reason for a decode that has already failed; it does not decide whether text is valid.
// The order of the checks matters, since each later one relies on the earlier ones having passed.
std::string base64_error_text(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i)
    if (!b64_symbol(t[i]) && t[i] != '=')
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(t[i]), i);
  size_t pad = t.find('=');
  size_t data_len = pad == std::string_view::npos ? t.size() : pad;
  // Data after the first '=' is blamed on that '=' (code 61), not on the data: "YQ=a" reports
  // offset 2.
  if (pad != std::string_view::npos) {
    for (size_t i = pad; i < t.size(); ++i)
      if (t[i] != '=')
        return fmt::format("Invalid symbol {}, offset {}.", 61, pad);
  }
  // One symbol left over carries 6 bits, too few for a byte, so no padding could complete it:
  // "YWJjZ" reports length 5.
  if (data_len % 4 == 1)
    return fmt::format("Invalid input length: {}", data_len);
  if (t.size() % 4 != 0 || t.size() - data_len > 2)
    return "Invalid padding";
  // Symbols, length and padding are well formed by now, which leaves the unused low bits of the
  // last symbol. In "YR==" the R ends in bits that "YQ==" has as zero, so symbol 82 at offset 1 is
  // reported.
  if (data_len > 0)
    return fmt::format("Invalid last symbol {}, offset {}.",
                       static_cast<unsigned char>(t[data_len - 1]), data_len - 1);
  // Only empty text gets this far.
  return "Invalid padding";
}

AppResult<std::string> save_image_attachment(std::string_view data_base64,
                                             std::string_view filename,
                                             const platform::Clock& clock) {
  if (auto r = check_name_argument(filename, "filename"); !r)
    return std::unexpected(r.error());
  auto bytes = platform::base64_decode_strict(data_base64);
  if (!bytes)
    return std::unexpected(AppError::db_op("base64 decode: " + base64_error_text(data_base64)));
  const std::string name = attachment_file_name(platform::file_stamp_utc(clock.now()),
                                                sanitize_attachment_name(filename));
  auto tmp = platform::private_temp_dir();
  // The relative path only gives the error below a file name to show; without a temp folder
  // nothing is written.
  fs::path dir = tmp ? *tmp / "pebblix_inputs" : fs::path("pebblix_inputs");
  // The result is ignored because the folder usually exists already; if it could not be made, the
  // write below fails and reports it.
  if (tmp)
    ::mkdir(dir.c_str(), 0700);
  const fs::path file = dir / name;
  if (!tmp)
    return std::unexpected(AppError::db_op("写 " + file.string() + ": " + tmp.error()));
  // The folder itself is never a link; a sibling renamed over the name means a failed write
  // leaves an earlier file whole, and a link standing at the name is replaced, not followed.
  struct stat st {};
  // lstat looks at the name itself, where stat would follow the link and never see one.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(
        AppError::db_op("写 " + file.string() + ": " + platform::errno_text(ELOOP)));
  if (auto w = platform::write_file_atomic(file, *bytes, 0600); !w)
    return std::unexpected(
        AppError::db_op("写 " + file.string() + ": " + platform::io_error_text(w.error())));
  platform::logf("→ saved attachment {} ({} bytes)\n", file.string(), bytes->size());
  return platform::lossy_utf8(file.string());
}

AppResult<std::string> read_project_index(const std::string& project_dir,
                                          const platform::Paths& at) {
  // A read: a last "." or ".." is resolved like any other component, inside the root.
  if (auto r = check_name_argument(project_dir, "project_dir"); !r)
    return std::unexpected(r.error());
  auto within = canonical_within_root(fs::path(project_dir), true, at);
  if (!within)
    return std::unexpected(
        within_root_error(within.error(), "project_dir 不存在或无法解析", "project_dir 越界"));
  const fs::path index = within->folder / "index.html";
  auto fd = open_work_file(index, at);
  // Only a missing file gets its own message; every other failure to open keeps its system error
  // text.
  if (!fd && fd.error() == std::errc::no_such_file_or_directory)
    return std::unexpected(AppError::db_op("找不到 index.html: " + index.string()));
  if (!fd)
    return std::unexpected(
        AppError::db_op("读 index.html 失败: " + platform::io_error_text(fd.error())));
  // One text, so a bound: a page past it is still served and shown, only not read whole here.
  struct stat st {};
  // Asked of the open descriptor, so the size is that of the very file read below. A page of
  // exactly the limit passes.
  if (::fstat(fd->get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxWorkPageBytes)
    return std::unexpected(
        AppError::db_op(fmt::format("读 index.html 失败: 页面有 {} bytes, 超过 {} bytes 的上限",
                                    st.st_size, kMaxWorkPageBytes)));
  auto text = platform::read_fd(fd->get(), kMaxWorkPageBytes);
  if (!text && text.error() == std::errc::file_too_large) // it grew meanwhile
    return std::unexpected(AppError::db_op(
        fmt::format("读 index.html 失败: 页面超过 {} bytes 的上限", kMaxWorkPageBytes)));
  if (!text)
    return std::unexpected(
        AppError::db_op("读 index.html 失败: " + platform::io_error_text(text.error())));
  // Refused, not repaired, so a caller never gets text that differs from the file.
  if (!platform::is_valid_utf8(*text))
    return std::unexpected(
        AppError::db_op("读 index.html 失败: stream did not contain valid UTF-8"));
  return *text;
}

AppResult<std::string> read_project_index_clean(const std::string& project_dir,
                                                const platform::Paths& at) {
  auto page = read_project_index(project_dir, at);
  if (!page)
    return page;
  return strip_shim_and_policy(std::move(*page));
}

// A folder that fails validation is an error, while an index that is missing, unresolvable or too
// small is a plain false, so a caller can ask again later.
AppResult<bool> project_has_recent_index(std::string_view project_dir, int64_t since_ms,
                                         const platform::Paths& at) {
  auto dir = validate_project_dir(project_dir, at);
  if (!dir)
    return std::unexpected(dir.error());
  auto index = resolve_work_file(*dir / "index.html", at);
  struct stat st {};
  if (!index || ::stat(index->c_str(), &st) != 0)
    return false;
  if (!S_ISREG(st.st_mode) || st.st_size < 32)
    return false;
  // Nanoseconds are cut to whole milliseconds: 5 s and 250,999,999 ns give 5250. A file written in
  // the same millisecond as since_ms still counts as recent.
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  if (ms < 0)
    ms = 0;
  return ms >= since_ms;
}

AppResult<void> reveal_in_folder(const std::string& path) {
  fs::path p(path);
  // A NUL would end the path early in any C call, so the path shown would not be the one checked.
  if (!p.is_absolute() || path.find('\0') != std::string::npos)
    return std::unexpected(AppError::db_op("打开资源管理器失败: 只接受绝对路径"));
  if (auto r = platform::reveal_in_file_manager(p); !r)
    return std::unexpected(
        AppError::db_op("打开资源管理器失败: " + platform::io_error_text(r.error())));
  return {};
}

} // namespace pebblix::works
