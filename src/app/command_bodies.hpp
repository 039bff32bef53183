#pragma once
// The bodies of the commands that do more than call one subsystem function, grouped by the
// subsystem that implements them: commands_core.cpp, commands_store.cpp, commands_works.cpp,
// commands_memory.cpp, commands_turn.cpp, commands_dream.cpp. This is the one place that unpacks
// AppState for a subsystem; the subsystems themselves take only what they need. Commands that
// only forward are bound to the subsystem's function directly in commands.cpp.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "memory/services.hpp"
#include "store/history.hpp"
#include "works/gallery.hpp"

namespace pebblix::app::bodies {

using Ctx = CommandContext;
using Result = AppResult<Json>;
using OptText = std::optional<std::string>;

// What the memory functions need of the state.
[[nodiscard]] memory::Services memory_services(const AppState& s);

// Assistant turn
[[nodiscard]] Result ask_xiaomu(Ctx&, std::string prompt, OptText display, OptText attachment_path,
                                std::optional<std::vector<ChatTurn>> history, OptText locale,
                                OptText current_project_dir, std::optional<bool> persist_user,
                                OptText turn_id);
[[nodiscard]] Result ask_pebblix(Ctx&, std::string prompt, OptText user_text, OptText turn_id);
// `turn_id`: the turn the page asked for under that id (see turn::TurnGate); none stops the one
// that runs and those waiting behind it.
[[nodiscard]] Result cancel_xiaomu(Ctx&, OptText turn_id);

// Application core
[[nodiscard]] AppResult<void> force_close(Ctx&);

// Dream
[[nodiscard]] Result run_dream_consolidation(Ctx&, std::stop_token stop);

// Conversation store
[[nodiscard]] AppResult<std::vector<store::HistoryTurn>> load_history_page(Ctx&, uint64_t offset,
                                                                           uint64_t limit);
[[nodiscard]] AppResult<uint64_t> prune_old_messages(Ctx&, int64_t before_id);

// Works and projects
[[nodiscard]] AppResult<void> new_project(Ctx&);
[[nodiscard]] AppResult<void> reset_dw_session(Ctx&);
[[nodiscard]] std::vector<works::Work> load_works(Ctx&);
[[nodiscard]] AppResult<uint32_t> clear_all_works(Ctx&);
[[nodiscard]] AppResult<void> delete_work(Ctx&, int64_t work_id, OptText path);
[[nodiscard]] AppResult<std::string> save_to_desktop(Ctx&, int64_t work_id, std::string title);
[[nodiscard]] AppResult<std::string>
make_share_card(Ctx&, std::string project_dir, std::string title, OptText kid_name, OptText locale);

// The work frame
[[nodiscard]] AppResult<OptText> set_shown_work(Ctx&, OptText folder, OptText written);

// Long-term memory
[[nodiscard]] AppResult<std::string> remember(Ctx&, std::string text);
[[nodiscard]] AppResult<OptText> read_memory(Ctx&);
[[nodiscard]] AppResult<OptText> recall_secure(Ctx&);
[[nodiscard]] AppResult<OptText> recall_password(Ctx&, std::string service, std::string account);
[[nodiscard]] AppResult<void> forget_password(Ctx&, std::string service, std::string account);
[[nodiscard]] AppResult<Json> list_keyring_entries(Ctx&);
[[nodiscard]] AppResult<void> set_parent_pin(Ctx&, std::string pin);
[[nodiscard]] AppResult<bool> verify_parent_pin(Ctx&, std::string pin);
[[nodiscard]] AppResult<bool> has_parent_pin(Ctx&);

// The answer of a body that is not built yet.
[[nodiscard]] inline Result not_built(std::string_view command) {
  return std::unexpected(AppError::db_op(std::string(command) + " 还没有做好, 敬请期待"));
}

} // namespace pebblix::app::bodies
