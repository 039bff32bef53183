#include "app/window_hooks.hpp"

#include <array>
#include <string_view>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "platform/log.hpp"
#include "turn/dw_tui/agent_slot.hpp"
#include "works/stuck_works.hpp"

namespace pebblix::app {
namespace {

// The stuck work's folder, marked; empty when the page was not a work's.
std::string mark(AppState& state, const shell::StuckWork& work) {
  if (!work.page)
    return {};
  const auto& paths = state.services.paths;
  auto folder = works::work_folder_of_page(*work.page, paths);
  if (!folder)
    return {};
  if (auto r = works::mark_stuck_work(*folder, state.services.clock.now(), paths); !r)
    platform::logf("⚠️ 卡住的作品没能记下: {}", r.error().text());
  else
    platform::logf("→ 作品卡住了, 不再自动打开: {}", folder->string());
  return folder->string();
}

} // namespace

void on_app_setup(platform::EventSink& events) {
  events.emit("backend_ready", Json(true));
}

bool on_close_requested(platform::EventSink& events) {
  if (force_close_flag.load())
    return false;
  events.emit("close_request", Json(nullptr));
  return true;
}

void on_work_stuck(AppState& state, Dispatcher& dispatcher, platform::EventSink& events,
                   const shell::StuckWork& work, std::function<void(std::string)> resume) {
  // Off the GTK thread: the mark is written with an fsync, and a turn may take a moment to end.
  auto recover = [&state, &dispatcher, &events, work, resume](std::stop_token) {
    if (work.kind == shell::StuckWork::Kind::Dialogs) {
      events.emit("work_stuck", Json{{"folder", mark(state, work)}});
      return;
    }
    turn::dw_tui::cancel_agent(state.cancel_requested, state.agent_pid, state.current_project);
    static constexpr std::array<std::string_view, 2> turns{"ask_xiaomu", "ask_pebblix"};
    if (!dispatcher.stop_commands(turns, kStuckTurnEndBound))
      platform::log_line(
          "⚠️ 卡住后的这一轮没在时限内结束, 照样重新载入页面\n");
    resume(mark(state, work));
  };
  // Closing: nothing is left to bring back.
  if (!dispatcher.start_task("stuck work", recover))
    resume({});
}

} // namespace pebblix::app
