// Body of the dream command; the table runs it one at a time.
#include "app/command_bodies.hpp"
#include "dream/dream_run.hpp"

namespace pebblix::app::bodies {

Result run_dream_consolidation(Ctx& c, std::stop_token stop) {
  return dream::run_dreams(dream::default_services(c.state.services.clock, c.state.services.paths),
                           c.state.services.http, c.state.relay, std::move(stop));
}

} // namespace pebblix::app::bodies
