// Bodies of the assistant-turn commands.
#include "app/command_bodies.hpp"

namespace pebblix::app::bodies {

Result ask_xiaomu(Ctx& c, std::string, OptText, OptText, std::optional<std::vector<ChatTurn>>,
                  OptText, OptText, std::optional<bool>) {
  return not_built(c.command);
}
Result ask_pebblix(Ctx& c, std::string, OptText) {
  return not_built(c.command);
}
Result cancel_xiaomu(Ctx& c) {
  return not_built(c.command);
}

} // namespace pebblix::app::bodies
