// Bodies of the assistant-turn commands.
#include "app/command_bodies.hpp"
#include "turn/dw_tui/agent_slot.hpp"

namespace pebblix::app::bodies {

Result ask_xiaomu(Ctx& c, std::string, OptText, OptText, std::optional<std::vector<ChatTurn>>,
                  OptText, OptText, std::optional<bool>) {
  return not_built(c.command);
}
Result ask_pebblix(Ctx& c, std::string, OptText) {
  return not_built(c.command);
}
Result cancel_xiaomu(Ctx& c) {
  return Json(turn::dw_tui::cancel_agent(c.state.cancel_requested, c.state.agent_pid,
                                         c.state.current_project));
}

} // namespace pebblix::app::bodies
