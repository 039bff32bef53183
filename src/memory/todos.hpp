#pragma once
// The to-do lists: todos.md in the data folder (global) and in each project folder.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.hpp"
#include "platform/time.hpp"

namespace pebblix::memory {

[[nodiscard]] std::expected<std::filesystem::path, std::string>
todos_path(const platform::Paths& at);

// A list stops taking items at 50 KiB; one far past that is not read (logged, kept as it is).
inline constexpr size_t kMaxTodosFileBytes = size_t{1} << 20;

// True when written and read back from the list; false for a duplicate or a text that
// normalises to nothing. A list that has no room (past 50 KiB, or too large to read) is an
// error: the item is refused, not lost unseen. The global list is appended to (through a link at
// its name); so is a project's where its name holds a file of its own, else it is rewritten whole
// with the line added, a link at its name replaced (its text kept only when it stays in the
// work), and a line another program adds meanwhile is kept. A line the list no longer holds
// when read back (another program rewrote it meanwhile) is written again, and after a few
// times an error. A list that cannot be read is no error: the line is appended to it, untested.
[[nodiscard]] std::expected<bool, std::string>
add_todo(const platform::Clock& clock, const std::optional<std::filesystem::path>& project,
         std::string_view text, const std::optional<std::string>& when,
         const std::optional<std::string>& priority, const platform::Paths& at);

// Removes the lines holding the needle from the global list, then the project's; the total.
[[nodiscard]] std::expected<size_t, std::string>
complete_todo(std::string_view needle, const std::optional<std::filesystem::path>& project,
              const platform::Paths& at);

// `needle` already lower-cased. An unreadable file counts as no match; one past
// kMaxTodosFileBytes is not rewritten: an error. The list of the work `work` is read only where
// it stays in that folder and replaces a link at its name; the data folder's follows its link (a
// parent's linked file). Either keeps a line another program adds while it is rewritten.
[[nodiscard]] std::expected<size_t, std::string>
remove_todo_lines(const std::filesystem::path& path, std::string_view needle,
                  const std::optional<std::filesystem::path>& work = std::nullopt);

// The <pending_todos> block; empty without items.
std::string render_pending_todos(const std::optional<std::filesystem::path>& project,
                                 const platform::Paths& at);

std::string normalize_todo_for_dedup(std::string_view text);

// Test seam: called as a rewrite of a list stands after its read (Read) and after the check
// right before its rename (Checked), and once an item's line is written, before it is read back
// (Written), so that a test writes to the list there as another program would. Empty: none. Runs
// under the to-do lock; it must not call this module.
enum class ListRewriteStage { Read, Checked, Written };
using ListRewriteSeam =
    std::function<void(ListRewriteStage stage, const std::filesystem::path& list)>;
void set_list_rewrite_seam(ListRewriteSeam seam);

} // namespace pebblix::memory
