#pragma once
// The to-do lists: todos.md in the data folder (global) and in each project folder, and the
// commands that add and remove their items. (The line format: todo_items.hpp; how a list's file
// is changed beside other writers: todo_list_file.hpp; the prompt's block: pending_todos.hpp.)
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "memory/todo_list_file.hpp"
#include "platform/folders.hpp"
#include "platform/time.hpp"

namespace pebblix::memory {

[[nodiscard]] std::expected<std::filesystem::path, std::string>
todos_path(const platform::Paths& at);

// True when written and read back from the list; false for a duplicate or a text that
// normalises to nothing. A list that has no room (past 50 KiB, or too large to read) is an
// error: the item is refused, not lost unseen. The global list is appended to (through a link at
// its name); so is a project's where its name holds a file of its own, else it is rewritten whole
// with the line added, a link at its name replaced (its text kept only when it stays in the
// work), and a line another program adds meanwhile is kept. A line the list no longer holds
// when read back (another program rewrote it meanwhile) is written again, and after a few
// times an error. A list that cannot be read is no error: the line is appended to it, untested.
// `seam`: where a test writes to the list as another program would (ListRewriteSeam).
[[nodiscard]] std::expected<bool, std::string>
add_todo(const platform::Clock& clock, const std::optional<std::filesystem::path>& project,
         std::string_view text, const std::optional<std::string>& when,
         const std::optional<std::string>& priority, const platform::Paths& at,
         const ListRewriteSeam& seam = {});

// Removes the lines holding the needle from the global list, then the project's; the total.
[[nodiscard]] std::expected<size_t, std::string>
complete_todo(std::string_view needle, const std::optional<std::filesystem::path>& project,
              const platform::Paths& at, const ListRewriteSeam& seam = {});

// `needle` already lower-cased. An unreadable file counts as no match; one past
// kMaxTodosFileBytes is not rewritten: an error. The list of the work `work` is read only where
// it stays in that folder and replaces a link at its name; the data folder's follows its link (a
// parent's linked file). Either keeps a line another program adds while it is rewritten.
[[nodiscard]] std::expected<size_t, std::string>
remove_todo_lines(const std::filesystem::path& path, std::string_view needle,
                  const std::optional<std::filesystem::path>& work = std::nullopt,
                  const ListRewriteSeam& seam = {});

} // namespace pebblix::memory
