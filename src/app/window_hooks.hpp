#pragma once
// What the application does when the window starts, when something asks it to close, and when
// the work on the stage got stuck.
#include <chrono>
#include <functional>
#include <string>

#include "platform/events.hpp"
#include "shell/shell.hpp"
#include "store/state_store.hpp"

namespace pebblix::app {

struct AppState;
class Dispatcher;

// Emits backend_ready (nobody listens yet; kept for the front end's sake).
void on_app_setup(platform::EventSink& events);
// On a task of its own, right after the window shows: every page of the store is read while its
// writes are held (see StateStore::hold_writes). On damage the store is set aside and made anew
// before any write, and the page is told with `store_broken` once it listens.
void start_store_check(Dispatcher& dispatcher, AppState& state, platform::EventSink& events,
                       store::StateStore held);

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
