// Body of the dream command.
#include <atomic>

#include "app/command_bodies.hpp"
#include "dream/dream_run.hpp"

namespace pebblix::app::bodies {
namespace {

// One dream at a time: overlapping runs would each save the state they loaded.
std::atomic<bool> dream_running{false};

struct DreamSlot {
  bool taken = !dream_running.exchange(true);
  ~DreamSlot() {
    if (taken)
      dream_running = false;
  }
};

} // namespace

Result run_dream_consolidation(Ctx& c) {
  DreamSlot slot;
  if (!slot.taken)
    return Json{{"status", "skip"}, {"reason", "另一个做梦正在进行, 跳过"}};
  return dream::run_dreams(dream::default_services(c.state.services.clock), c.state.services.http,
                           c.state.relay);
}

} // namespace pebblix::app::bodies
