// Body of the dream command.
#include "app/command_bodies.hpp"
#include "dream/dream_run.hpp"

namespace pebblix::app::bodies {

Result run_dream_consolidation(Ctx& c) {
  const turn::RelayConfig relay{c.state.provider, c.state.base_url, c.state.model, c.state.api_key};
  return dream::run_dreams(dream::default_services(platform::system_clock()), c.state.client,
                           relay);
}

} // namespace pebblix::app::bodies
