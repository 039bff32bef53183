#pragma once
// The works root ~/Pebblix and the check of every project folder the interface sends.
// Functions that reach the root, the data folder or the desktop take the start-up paths
// (`platform::Paths`, kept in the application's services) as their last parameter, so that
// nothing but start-up reads HOME.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "platform/app_error.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

// The works root, created with any missing parents on every call (a root removed while the
// program runs comes back).
[[nodiscard]] AppResult<fs::path> works_root_dir(const platform::Paths& at);

// realpath(3): links resolved, "." and ".." removed; a relative path is taken from the current
// folder. Fails when the path does not exist.
[[nodiscard]] std::expected<fs::path, std::error_code> canonical_path(const fs::path& p);

// `inner` equals `outer` or lies below it, compared component by component.
bool path_within(const fs::path& inner, const fs::path& outer);

// Why canonical_within_root refused a folder; each caller words it in its own texts.
struct CanonicalizeFailed {
  std::error_code ec;
};
struct RootFailed {
  AppError error;
};
struct RootCanonicalizeFailed {
  std::error_code ec;
};
struct OutsideRoot {
  fs::path folder; // canonical
  fs::path root;   // canonical
};
using WithinRootError =
    std::variant<CanonicalizeFailed, RootFailed, RootCanonicalizeFailed, OutsideRoot>;

struct WithinRoot {
  fs::path folder; // canonical
  fs::path root;   // canonical
};

// Canonicalises `folder` and the works root and requires the folder within the root; the root
// itself passes only when `allow_root` is set.
[[nodiscard]] std::expected<WithinRoot, WithinRootError>
canonical_within_root(const fs::path& folder, bool allow_root, const platform::Paths& at);

// The AppError of a failed canonical_within_root, worded for one subject: "{missing}: {os error}"
// when the folder cannot be resolved, "{outside}: {folder} 不在 {root} 下" when it lies outside.
AppError within_root_error(const WithinRootError& e, std::string_view missing,
                           std::string_view outside);

// A path or name argument from the interface: refused when it holds a NUL (the system would cut
// it there and act on a shorter path) or, for a path that a command deletes or writes, when its
// last component is "." or ".." (the command would act on the parent). Reads resolve those.
// Texts: "{what} 含 NUL 字符", "{what} 不能以 . 或 .. 结尾".
AppResult<void> check_path_argument(std::string_view text, std::string_view what);
AppResult<void> check_name_argument(std::string_view text, std::string_view what);

// A file inside a work folder opened for reading, by the rules of read_work_file.
std::expected<platform::UniqueFd, std::error_code> open_work_file(const fs::path& file,
                                                                  const platform::Paths& at);
// Bytes of a file inside a work folder (index.html, .title, .pebblix-kv.json), opened and then
// checked: a link pointing out of the works root, a file with a second hard link (it may be any
// file of the home), a FIFO or anything but a regular file reads as missing (ENOENT); more than
// `limit` bytes fails with EFBIG.
std::expected<std::string, std::error_code> read_work_file(const fs::path& file, size_t limit,
                                                           const platform::Paths& at);
// The real path of a file inside the works root, as read_work_file would open it.
std::expected<fs::path, std::error_code> resolve_work_file(const fs::path& file,
                                                           const platform::Paths& at);

// A work's index.html larger than this is not read whole (it is still served and shielded).
inline constexpr size_t kMaxWorkPageBytes = 8u << 20;

// A project folder sent by the interface, as received (no trimming): refused when any component
// (split at "/" and "\") is "..", when it begins with a Windows UNC/verbatim/device prefix, when it
// does not exist, lies outside the works root or is not a folder. Gives the canonical folder.
[[nodiscard]] AppResult<fs::path> validate_project_dir(std::string_view project_dir,
                                                       const platform::Paths& at);

} // namespace pebblix::works
