#pragma once
// File helpers shared by every store of small files.
#include "platform/unique_fd.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace pebblix::platform {
namespace fs = std::filesystem;

// True when a path text has a ".." component, split on "/" and on "\\" (stricter than Linux needs).
bool has_parent_component(std::string_view path);

// The display text of an OS error: the system's message, then " (os error N)".
std::string io_error_text(const std::error_code& ec);
inline std::string errno_text(int err) {
  return io_error_text(std::error_code(err, std::system_category()));
}

// A sibling of `target` that no other call in this process returns:
// "<name>.<pid>.<nanoseconds>.<counter>.tmp" ("f" when the path has no file name), the name cut on
// a character boundary so that the sibling fits 255 bytes.
fs::path unique_tmp_path(const fs::path& target);

// True for a name unique_tmp_path makes: "<name>.<pid>.<ns>.<counter>.tmp", the nanoseconds
// exactly 19 digits (every time since 2001), so that a name such as "level.1.2.3.tmp" is not one.
bool is_unique_tmp_name(std::string_view name);

// stem + suffix, the stem cut on a character boundary so that the name fits in 255 bytes.
std::string fit_file_name(std::string_view stem, std::string_view suffix);

// Writes `data` to a unique sibling, fsyncs it, renames it over `target` and fsyncs the folder,
// so a reader sees either the old file or the new one whole. The temporary file is removed on
// failure. `mode` applies to the new file.
[[nodiscard]] std::expected<void, std::error_code>
write_file_atomic(const fs::path& target, std::string_view data, mode_t mode = 0644);
// The same, but `target` is only ever created: when anything stands at the name (a link too),
// it fails with EEXIST and leaves it as it was.
[[nodiscard]] std::expected<void, std::error_code>
write_file_new(const fs::path& target, std::string_view data, mode_t mode = 0644);
// Atomic as write_file_atomic, with the bytes written by `fill` into the new file (a body too
// large to hold whole).
[[nodiscard]] std::expected<void, std::error_code>
write_file_atomic_with(const fs::path& target,
                       const std::function<std::expected<void, std::error_code>(int fd)>& fill,
                       mode_t mode = 0644);
// All of `data`, across short and interrupted writes.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view data);

// Moves whatever stands at `path` (a link as the link) to "<path>.broken-<UTC stamp>" beside it
// ("-1", "-2"… after the stamp, above the highest number the stamp has there, when that name is
// taken), never over anything; the name it got.
[[nodiscard]] std::expected<fs::path, std::error_code> set_aside_file(const fs::path& path);
// Of what set_aside_file has put beside `path`, the `keep` latest by their names (stamp, then
// number) stay, `newest` (the one just set aside) always among them; the others are removed (a
// link as the link, a folder with what is in it). Names of any other form are left alone.
void keep_latest_set_aside(const fs::path& path, size_t keep, const fs::path& newest);

// Whole file as bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const fs::path& path);

enum class EntryKind { Any, Directory, RegularFile };

using DirEntries = std::vector<fs::directory_entry>;

// The entries of `dir` in directory order, kept when they are of `kind` (links followed, as
// directory_entry::is_directory()/is_regular_file() do; an entry whose type cannot be read is
// dropped). The error of a folder that cannot be opened or of a listing that fails part way.
[[nodiscard]] std::expected<DirEntries, std::error_code> list_dir(const fs::path& dir,
                                                                  EntryKind kind = EntryKind::Any);
// For callers to whom a folder that cannot be listed holds nothing.
DirEntries list_dir_or_empty(const fs::path& dir, EntryKind kind = EntryKind::Any);

// What lists a folder for a caller that takes its listing from outside: list_dir, or one that
// fails where the system would not (as root, a folder of mode 000 lists anyway).
using ListDir =
    std::function<std::expected<DirEntries, std::error_code>(const fs::path& dir, EntryKind kind)>;

// A folder below `root` opened one component at a time from the root's descriptor, following no
// link below the root (the root itself may be one): ELOOP or ENOTDIR when a component is a link
// or no folder, ENOENT when one is missing, EINVAL when `below` is empty, absolute or holds "..".
// What it gives is the folder that stood there at the moment of each step, whatever is swapped
// in afterwards.
std::expected<UniqueFd, std::error_code> open_folder_below(const fs::path& root,
                                                           const fs::path& below);

// What tells an open file or folder from one made later at the same place: ext4 gives a new one
// the inode number of a deleted one, not its birth time nor its generation (zero where the file
// system keeps none, or the descriptor is O_PATH).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t birth_sec = 0;
  uint32_t birth_nsec = 0;
  uint32_t generation = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::expected<FileIdentity, std::error_code> file_identity(int fd);
// The identity of what `path` names from `dirfd` (statx's: AT_FDCWD, AT_EMPTY_PATH…), a link
// itself and not what it leads to. No generation (zero): that takes an open file, so compare it
// only with another identity of this form.
std::expected<FileIdentity, std::error_code> file_identity_at(int dirfd, const char* path,
                                                              int flags = 0);

// write_file_atomic of the file `name` in the open folder `dir`: the sibling, the rename and the
// fsync are all made on that folder, never on what its path names by then.
[[nodiscard]] std::expected<void, std::error_code>
write_file_atomic_at(int dir, std::string_view name, std::string_view data, mode_t mode = 0644);

// The path the kernel holds for an open descriptor (/proc/self/fd), not what a name says now.
std::expected<fs::path, std::error_code> fd_path(int fd);

// The status of an open file that may be handed out from a folder: EINVAL for anything but a
// regular file, EMLINK for a file with a second name. A hard link cannot be told from the file it
// links to, so a file with two names may be one from anywhere on its file system (a copy is one
// file of one name).
std::expected<struct stat, std::error_code> stat_single_regular(int fd);

// Opens a regular file (for reading, or as `flags` say) and checks the file it got, not the name:
// the descriptor's own path must lie within `root` (canonical), so a link that stays within it
// works and one that points out fails with EXDEV whatever is swapped in meanwhile. Never blocks on
// a FIFO or device (anything but a regular file fails with EINVAL); a file with more than one hard
// link fails with EMLINK (stat_single_regular).
std::expected<UniqueFd, std::error_code>
open_regular_within(const fs::path& path, const fs::path& root, int flags = O_RDONLY);

// The whole rest of an open file; EFBIG when it holds more than `limit` bytes.
std::expected<std::string, std::error_code> read_fd(int fd, size_t limit);

// Up to `n` bytes of an open file from `offset` (fewer at its end), the file position untouched.
std::expected<std::string, std::error_code> read_at(int fd, uint64_t offset, size_t n);

// The whole of an open regular file (EINVAL for anything else) of at most `limit` bytes: one
// larger fails with EFBIG from its size alone, before a byte of it is read, and one that grows
// past the limit meanwhile fails too.
std::expected<std::string, std::error_code> read_regular_fd(int fd, size_t limit);
// A file read back from disk by read_regular_fd, opened so that a FIFO or device never blocks;
// a file past `limit` is logged once (path and bound) and left as it is.
std::expected<std::string, std::error_code> read_file_bounded(const fs::path& path, size_t limit);

// What a state file's rewrite does with a symbolic link at its name.
enum class AtLink {
  Follow,  // the regular file at its end is rewritten in its own folder and the link kept (a
           // parent's memory.md linked into a synced folder)
  Replace, // a link to a regular file is replaced itself (a work's folder: nothing is written
           // through its links)
};

// A file the program keeps its own state in, rewritten as write_file_atomic does and never past
// `limit`, the bound past which its readers refuse it. Refused, logged and left as it was: data
// longer than the bound (EFBIG), and a name holding anything but a regular file, or with
// AtLink::Follow a link to one (EINVAL: a FIFO, a device, a folder, a link to any of them or to
// nothing); nothing at the name is opened in a way that could block.
[[nodiscard]] std::expected<void, std::error_code> write_state_file(const fs::path& path,
                                                                    std::string_view data,
                                                                    mode_t mode, size_t limit,
                                                                    AtLink links = AtLink::Follow);

// write_state_file for a file others may write too: the new text is published only when
// `unchanged`, asked once it is written and synced, right before the rename, says the file it
// was made from still stands as it was read; else the answer is EAGAIN (not logged) and the file
// is left as it is, to be read again. Where nothing stood at the name as the write began, the new
// file is only created there: one that came meanwhile is EAGAIN too, never replaced.
[[nodiscard]] std::expected<void, std::error_code>
write_state_file_if(const fs::path& path, std::string_view data, mode_t mode, size_t limit,
                    AtLink links, const std::function<bool()>& unchanged);

// write_state_file of the file `name` in the open folder `dir`, links replaced as AtLink::Replace
// does; `shown` names it in the log and the answer.
[[nodiscard]] std::expected<void, std::error_code>
write_state_file_at(int dir, std::string_view name, const fs::path& shown, std::string_view data,
                    mode_t mode, size_t limit);

// A state file opened for appending, created with `mode` when missing, links followed, without
// ever blocking on what stands at the name: EINVAL for anything but a regular file (ENXIO for a
// FIFO without a reader or a socket, EISDIR for a folder, as the open gives them).
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_for_append(const fs::path& path,
                                                                       mode_t mode);
// Whether an error says the name holds no regular file (see open_for_append).
bool names_no_regular_file(const std::error_code& ec);

// Appends bytes to a state file, creating it with `mode` when missing, links followed. Opened
// without blocking and refused (logged, the file left as it was) when it is anything but a
// regular file (EINVAL: a FIFO with or without a reader, a device, a folder) and when the append
// would take it past `limit` bytes, or it is past them already (EFBIG).
[[nodiscard]] std::expected<void, std::error_code>
append_file(const fs::path& path, std::string_view data, mode_t mode, size_t limit);

// The answer's text for a failed write_state_file or append_file: the file's name and the bound
// or the odd kind it met, or the OS error.
std::string state_write_error_text(const fs::path& path, const std::error_code& ec, size_t limit);

} // namespace pebblix::platform
