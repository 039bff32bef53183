// Bodies of the memory, vault and password commands.
#include "app/command_bodies.hpp"

namespace pebblix::app::bodies {

Result remember(Ctx& c, std::string) { return not_built(c.command); }
Result read_memory(Ctx& c) { return not_built(c.command); }
Result recall_secure(Ctx& c) { return not_built(c.command); }
Result recall_password(Ctx& c, std::string, std::string) { return not_built(c.command); }
Result forget_password(Ctx& c, std::string, std::string) { return not_built(c.command); }
Result list_keyring_entries(Ctx&) { return Json::array(); }
Result set_parent_pin(Ctx& c, std::string) { return not_built(c.command); }
Result verify_parent_pin(Ctx& c, std::string) { return not_built(c.command); }
Result has_parent_pin(Ctx& c) { return not_built(c.command); }

}  // namespace pebblix::app::bodies
