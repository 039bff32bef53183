#include "app/window_hooks.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "platform/log.hpp"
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

// Sends cancel_xiaomu, the very command of the stop button, so that whatever a stop ends the
// recovery ends too; true when it answered within the bound.
bool cancel_turn(Dispatcher& dispatcher, std::chrono::steady_clock::time_point deadline) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto answer = std::make_shared<Answer>();
  dispatcher.invoke("cancel_xiaomu", Json::object(), [answer](bool, std::string) {
    {
      std::lock_guard lock(answer->mutex);
      answer->done = true;
    }
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  return answer->cv.wait_until(lock, deadline, [&] { return answer->done; });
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
    const auto deadline = std::chrono::steady_clock::now() + kStuckTurnEndBound;
    const bool cancelled = cancel_turn(dispatcher, deadline);
    static constexpr std::array<std::string_view, 2> turns{"ask_xiaomu", "ask_pebblix"};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const bool ended =
        dispatcher.stop_commands(turns, std::max(left, std::chrono::milliseconds(0)));
    if (!cancelled || !ended)
      platform::log_line(
          "⚠️ 卡住后的这一轮没在时限内结束, 照样重新载入页面\n");
    resume(mark(state, work));
  };
  // Closing: nothing is left to bring back.
  if (!dispatcher.start_task("stuck work", recover))
    resume({});
}

} // namespace pebblix::app
