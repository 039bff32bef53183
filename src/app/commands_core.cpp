// Bodies of the application core's own commands.
#include "app/command_bodies.hpp"

namespace pebblix::app::bodies {

AppResult<void> force_close(Ctx& c) {
  force_close_flag.exchange(true);
  c.window.request_destroy();
  return {};
}

} // namespace pebblix::app::bodies
