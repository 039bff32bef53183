// Bodies of the history commands.
#include "app/command_bodies.hpp"

namespace pebblix::app::bodies {

Result load_history_page(Ctx& c, uint64_t, uint64_t) { return not_built(c.command); }
Result prune_old_messages(Ctx& c, int64_t) { return not_built(c.command); }

}  // namespace pebblix::app::bodies
