#pragma once
// A to-do list's file, read and changed while other programs may write to it too: a rewrite that
// loses no line another program adds meanwhile, an append in place, and the one lock of the lists
// within this process.
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace pebblix::memory {

// A list far past what it takes items up to is not read (logged, kept as it is).
inline constexpr size_t kMaxTodosFileBytes = size_t{1} << 20;

// Held by every change of a list in this process.
std::mutex& todos_lock();

// A list as read, with what its name and file were at that moment.
struct TodoList {
  // What the status of a name or an open file tells of it: a write moves its size or times, a
  // new file at the name has another identity. (Times are as fine as the file system's clock: a
  // rewrite in place of the same size within one tick goes unseen.)
  struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
  };
  // ENOENT: no list (also a work's link out of its folder, or a file with a second name).
  std::expected<std::string, std::error_code> text =
      std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::optional<Seen> name; // none: nothing stood at the name
  std::optional<Seen> file; // the file read
  platform::UniqueFd fd;
  bool steady = true; // false: written to while it was read
};

// A work's list only where it stays in that folder: the text of a link out of its folder, or of
// a file with a second name from anywhere, is not the work's to copy into it (read as no list).
// The data folder's (no `work`) follows its link.
TodoList read_todo_list(const std::filesystem::path& file,
                        const std::optional<std::filesystem::path>& work);

// Whether the list at its name holds `line` now, read as read_todo_list reads it.
bool todo_list_holds(const std::filesystem::path& file,
                     const std::optional<std::filesystem::path>& work, std::string_view line);

// Where a test stands in for another program writing to a list: called as a rewrite of a list
// stands after its read (Read) and after the check right before its rename (Checked), and once an
// item's line is written, before it is read back (Written). Empty: none. Runs under the to-do
// lock; it must not call this module.
enum class ListRewriteStage { Read, Checked, Written };
using ListRewriteSeam =
    std::function<void(ListRewriteStage stage, const std::filesystem::path& list)>;

// What a rewrite makes of the list it read: the new text, none to leave the list be, or an error.
using TodoListEdit =
    std::function<std::expected<std::optional<std::string>, std::string>(const TodoList&)>;

// Rewrites a list whole as `edit` makes it from what it read, through the same atomic write as
// every state file (a work's list: a link at its name replaced; the data folder's: followed),
// and loses no line that another writer adds meanwhile: a list that changed between the read and
// the rename is read and edited again, and lines that reached the file it replaced in the moment
// before the rename are added to the new one. A list made where none stood never replaces one
// made meanwhile. True when written.
std::expected<bool, std::string> rewrite_todo_list(const std::filesystem::path& file,
                                                   const std::optional<std::filesystem::path>& work,
                                                   const TodoListEdit& edit,
                                                   const ListRewriteSeam& seam = {});

// What an append in place did.
enum class InPlace {
  Appended,
  NotTaken, // `takes` said no
  TooLarge, // a list too large to read (logged)
  NotHere,  // no regular file of one name stands at the name, or this process may not read it
};

// Appends `line` to a work's list in place, with one write, as any other program adds a line:
// appends do not undo one another, so the line and every line another program appends meanwhile
// all stay. Only to a regular file of one name at the list's very name (no link), within the
// work, once `takes` has passed the text it holds; never past kMaxTodosFileBytes.
std::expected<InPlace, std::string> append_todo_in_place(
    const std::filesystem::path& file, const std::filesystem::path& work, std::string_view line,
    const std::function<std::expected<bool, std::string>(std::string_view)>& takes);

// Appends to a work's list that cannot be read (no test of duplicates or size then): to the
// file at its name alone, never through a link, and only while it stays under the bound.
std::expected<void, std::string> append_to_unread_list(const std::filesystem::path& file,
                                                       std::string_view line);

} // namespace pebblix::memory
