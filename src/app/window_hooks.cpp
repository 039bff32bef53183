#include "app/window_hooks.hpp"

#include "app/app_state.hpp"

namespace pebblix::app {

void on_app_setup(platform::EventSink& events) {
  events.emit("backend_ready", Json(true));
}

bool on_close_requested(platform::EventSink& events) {
  if (force_close_flag.load())
    return false;
  events.emit("close_request", Json(nullptr));
  return true;
}

} // namespace pebblix::app
