#pragma once
// What the application does when the window starts and when something asks it to close.
#include "platform/events.hpp"

namespace pebblix::app {

// Emits backend_ready (nobody listens yet; kept for the front end's sake).
void on_app_setup(platform::EventSink& events);
// True when the close must be prevented: unless force_close ran, the front end is told with
// close_request and decides.
bool on_close_requested(platform::EventSink& events);

} // namespace pebblix::app
