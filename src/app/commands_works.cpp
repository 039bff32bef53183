// Bodies of the works and project commands.
#include "app/command_bodies.hpp"

namespace pebblix::app::bodies {

Result new_project(Ctx& c) { return not_built(c.command); }
Result reset_dw_session(Ctx& c) { return not_built(c.command); }
Result clear_all_works(Ctx& c) { return not_built(c.command); }
Result create_instant_project(Ctx& c, std::string, std::string) { return not_built(c.command); }
Result cleanup_workspace_junk(Ctx& c) { return not_built(c.command); }
Result save_image_attachment(Ctx& c, std::string, std::string) { return not_built(c.command); }
Result load_works(Ctx& c) { return not_built(c.command); }
Result set_work_title(Ctx& c, std::string, std::string) { return not_built(c.command); }
Result toggle_pin(Ctx& c, int64_t) { return not_built(c.command); }
Result delete_work(Ctx& c, int64_t, OptText) { return not_built(c.command); }
Result save_to_desktop(Ctx& c, int64_t, std::string) { return not_built(c.command); }
Result make_share_card(Ctx& c, std::string, std::string, OptText, OptText) {
  return not_built(c.command);
}
Result read_project_index(Ctx& c, std::string) { return not_built(c.command); }
Result read_project_index_clean(Ctx& c, std::string) { return not_built(c.command); }
Result reveal_in_folder(Ctx& c, std::string) { return not_built(c.command); }
Result project_has_recent_index(Ctx& c, std::string, int64_t) { return not_built(c.command); }
Result kid_kv_set(Ctx& c, std::string, std::string, std::string) { return not_built(c.command); }
Result kid_kv_del(Ctx& c, std::string, std::string) { return not_built(c.command); }
Result kid_kv_clear(Ctx& c, std::string) { return not_built(c.command); }

}  // namespace pebblix::app::bodies
