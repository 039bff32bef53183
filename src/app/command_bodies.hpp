#pragma once
// The bodies of the commands, one function each, grouped by the subsystem that implements them:
// commands_core.cpp, commands_store.cpp, commands_works.cpp, commands_memory.cpp,
// commands_turn.cpp, commands_dream.cpp. This is the one place that unpacks AppState for a
// subsystem; the subsystems themselves take only what they need.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"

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
Result force_close(Ctx&);
Result write_debug_log(Ctx&, std::string context, std::string prompt, std::string raw);
Result read_debug_log(Ctx&);

// Dream
Result run_dream_consolidation(Ctx&);

// Conversation store
Result load_history_page(Ctx&, uint64_t offset, uint64_t limit);
Result prune_old_messages(Ctx&, int64_t before_id);

// Works and projects
Result new_project(Ctx&);
Result reset_dw_session(Ctx&);
Result clear_all_works(Ctx&);
Result create_instant_project(Ctx&, std::string name, std::string html);
Result cleanup_workspace_junk(Ctx&);
Result save_image_attachment(Ctx&, std::string data_base64, std::string filename);
Result load_works(Ctx&);
Result set_work_title(Ctx&, std::string path, std::string title);
Result toggle_pin(Ctx&, int64_t id);
Result delete_work(Ctx&, int64_t work_id, OptText path);
Result save_to_desktop(Ctx&, int64_t work_id, std::string title);
Result make_share_card(Ctx&, std::string project_dir, std::string title, OptText kid_name,
                       OptText locale);
Result read_project_index(Ctx&, std::string project_dir);
Result read_project_index_clean(Ctx&, std::string project_dir);
Result reveal_in_folder(Ctx&, std::string path);
Result project_has_recent_index(Ctx&, std::string project_dir, int64_t since_ms);
Result kid_kv_set(Ctx&, std::string project_dir, std::string key, std::string value);
Result kid_kv_del(Ctx&, std::string project_dir, std::string key);
Result kid_kv_clear(Ctx&, std::string project_dir);

// Long-term memory
Result remember(Ctx&, std::string text);
Result read_memory(Ctx&);
Result recall_secure(Ctx&);
Result recall_password(Ctx&, std::string service, std::string account);
Result forget_password(Ctx&, std::string service, std::string account);
Result list_keyring_entries(Ctx&);
Result set_parent_pin(Ctx&, std::string pin);
Result verify_parent_pin(Ctx&, std::string pin);
Result has_parent_pin(Ctx&);

// The answer of a body that is not built yet.
inline Result not_built(std::string_view command) {
  return std::unexpected(AppError::db_op(std::string(command) + " 还没有做好, 敬请期待"));
}

} // namespace pebblix::app::bodies
