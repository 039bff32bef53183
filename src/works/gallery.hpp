#pragma once
// The works gallery: listing, custom titles, pins and deletion of works.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_error.hpp"
#include "platform/folders.hpp"
#include "platform/json.hpp"
#include "works/stuck_works.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

struct Work {
  int64_t id = 0;
  std::string title;
  int64_t created_at = 0;
  std::string html;
  std::optional<std::string> path;
  bool pinned = false;
  // Nothing shows it by itself: the watchdog stopped its page or its page took the window's web
  // process down (see stuck_works.hpp), or no such mark can be kept at all.
  bool stuck = false;
};
Json to_json(const Work& w);

// Far more ids than anyone pins (about 20 bytes each as written).
inline constexpr size_t kMaxPinsFileBytes = 1u << 20;

struct PinsFile {
  std::vector<int64_t> pinned_ids;
};
// ~/.pebblix/pins.json, creating the data folder.
[[nodiscard]] AppResult<fs::path> pins_path(const platform::Paths& at);
// Never fails: anything unreadable is no pins. A file past kMaxPinsFileBytes or the JSON depth
// bound is logged; toggle_pin refuses to rewrite it and a deleted work's id stays in it.
PinsFile load_pins(const platform::Paths& at);
// Pretty-printed with two spaces, no final line break, replaced whole.
[[nodiscard]] AppResult<void> save_pins(const PinsFile& pins, const platform::Paths& at);
std::string pins_text(const PinsFile& pins);

std::string flatten_line_breaks(std::string_view s);

// Pinned works first, each group newest first, told stuck by `stuck`. Never fails.
std::vector<Work> load_works(const platform::Paths& at, StuckWorks& stuck);
// The canonical folder of a work's file: the file's parent, strictly inside the works root.
[[nodiscard]] AppResult<fs::path> work_folder_of(const std::string& path,
                                                 const platform::Paths& at);
[[nodiscard]] AppResult<void> set_work_title(const std::string& path, const std::string& title,
                                             const platform::Paths& at);
[[nodiscard]] AppResult<bool> toggle_pin(int64_t id, const platform::Paths& at);
// Removes every occurrence of the id; a failure to save is ignored.
void unpin(int64_t id, const platform::Paths& at);

// A folder work (negative id): removes the work's folder, then unpins it and drops its mark in
// `stuck`.
[[nodiscard]] AppResult<void> delete_work_folder(int64_t work_id,
                                                 const std::optional<std::string>& path,
                                                 const platform::Paths& at, StuckWorks& stuck);

// One message of the listed chain, oldest first, as the store lists it.
struct ListedMessage {
  int64_t id = 0;
  std::string role;
  std::optional<int64_t> parent_entry_id;
  std::string content;
};
// A work that lives as an assistant reply: deletes it and the child's request just before it
// in one transaction on its own connection, hanging their children and any thread leaf on the
// block's parent; then unpins.
// `db_path` is asked only once the reply has been found.
[[nodiscard]] AppResult<void>
delete_work_reply(int64_t work_id, const std::vector<ListedMessage>& chain,
                  const std::function<std::expected<fs::path, std::string>()>& db_path,
                  const platform::Paths& at);
[[nodiscard]] AppResult<void> delete_work_reply(int64_t work_id,
                                                const std::vector<ListedMessage>& chain,
                                                const fs::path& db_path, const platform::Paths& at);

} // namespace pebblix::works
