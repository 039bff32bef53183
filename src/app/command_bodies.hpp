#pragma once
// The bodies of the commands that do more than call one subsystem function, grouped by the
// subsystem that implements them: commands_core.cpp, commands_store.cpp, commands_works.cpp,
// commands_memory.cpp, commands_turn.cpp, commands_dream.cpp. This is the one place that unpacks
// AppState for a subsystem; the subsystems themselves take only what they need. Commands that
// only forward are bound to the subsystem's function directly in commands.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "store/history.hpp"

namespace pebblix::app::bodies {

using Ctx = CommandContext;
using Result = AppResult<Json>;
using OptText = std::optional<std::string>;

// Assistant turn
Result ask_xiaomu(Ctx&, std::string prompt, OptText display, OptText attachment_path,
                  std::optional<std::vector<ChatTurn>> history, OptText locale,
                  OptText current_project_dir, std::optional<bool> persist_user);
Result ask_pebblix(Ctx&, std::string prompt, OptText user_text);
Result cancel_xiaomu(Ctx&);

// Application core
AppResult<void> force_close(Ctx&);

// Dream
Result run_dream_consolidation(Ctx&);

// Conversation store
AppResult<std::vector<store::HistoryTurn>> load_history_page(Ctx&, uint64_t offset, uint64_t limit);
AppResult<uint64_t> prune_old_messages(int64_t before_id);

// Works and projects
AppResult<void> new_project(Ctx&);
AppResult<void> reset_dw_session(Ctx&);
AppResult<uint32_t> clear_all_works(Ctx&);
AppResult<void> delete_work(Ctx&, int64_t work_id, OptText path);
AppResult<std::string> save_to_desktop(Ctx&, int64_t work_id, std::string title);
AppResult<std::string> make_share_card(std::string project_dir, std::string title, OptText kid_name,
                                       OptText locale);

// Long-term memory
AppResult<std::string> remember(std::string text);
AppResult<OptText> read_memory();
AppResult<OptText> recall_secure();
AppResult<OptText> recall_password(std::string service, std::string account);
AppResult<void> forget_password(std::string service, std::string account);
AppResult<Json> list_keyring_entries();
AppResult<void> set_parent_pin(std::string pin);
AppResult<bool> verify_parent_pin(std::string pin);
AppResult<bool> has_parent_pin();

// The answer of a body that is not built yet.
inline Result not_built(std::string_view command) {
  return std::unexpected(AppError::db_op(std::string(command) + " 还没有做好, 敬请期待"));
}

} // namespace pebblix::app::bodies
