// Body of the dream command.
#include "app/command_bodies.hpp"

namespace pebblix::app::bodies {

Result run_dream_consolidation(Ctx& c) {
  return not_built(c.command);
}

} // namespace pebblix::app::bodies
