#pragma once
// What the application does when the window starts, when something asks it to close, and when
// the work on the stage got stuck.
#include <chrono>
#include <functional>
#include <string>

#include "platform/events.hpp"
#include "shell/shell.hpp"

namespace pebblix::app {

struct AppState;
class Dispatcher;

// Emits backend_ready (nobody listens yet; kept for the front end's sake).
void on_app_setup(platform::EventSink& events);
// True when the close must be prevented: unless force_close ran, the front end is told with
// close_request and decides.
bool on_close_requested(platform::EventSink& events);

// How long the page waits, at most, for a turn in flight to end before it comes back.
inline constexpr std::chrono::milliseconds kStuckTurnEndBound{4000};

// The shell's StuckHook. After the page was lost (a hang or its web process ended), on a task of
// its own: the turn in flight ends through cancel_xiaomu itself (the agent's tree killed, the
// current project forgotten; a direct turn by its stop) and is waited for, so the page that comes
// up starts idle over a final history;
// then the work is marked stuck and `resume` brings the page back, naming the work's folder.
// After a dialog flood: the work is marked and the page told with `work_stuck`.
void on_work_stuck(AppState& state, Dispatcher& dispatcher, platform::EventSink& events,
                   const shell::StuckWork& work, std::function<void(std::string)> resume);

} // namespace pebblix::app
