/*
 * Handles the window's setup, its close requests and a stuck page, and checks the state store for
 * damage. The store check and the recovery run as dispatcher tasks, so the objects they capture by
 * reference must outlive those tasks. Recovery ends the turn in flight, marks the work, then
 * resumes the page, in that order. The check settles the held writes, and on damage hands the path
 * of the old store to BrokenStoreNotice, which keeps it until the page listens.
 */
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
#include "store/state_file.hpp"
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
  // A failed mark is only logged; the caller still gets the folder, so the page can name the work.
  if (auto r = state.stuck_works.mark(*folder, state.services.clock.now()); !r)
    platform::logf("⚠️ 卡住的作品没能记下: {}", r.error().text());
  else
    platform::logf("→ 作品卡住了, 不再自动打开: {}", folder->string());
  return folder->string();
}

// Sends cancel_xiaomu, the very command of the stop button, so that whatever a stop ends the
// recovery ends too; true when it answered within the bound.
bool cancel_turn(Dispatcher& dispatcher, std::chrono::steady_clock::time_point deadline) {
  // Shared with the callback, because the answer may come after the deadline, when this function
  // has already returned.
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
  // The predicate also catches an answer given before the wait began, whose notification nobody
  // would have heard.
  return answer->cv.wait_until(lock, deadline, [&] { return answer->done; });
}

} // namespace

// Called with mutex_ held from both sides, so the notice goes out whichever comes first, the page
// listening or the path being known. Clearing the path makes it go out once.
void BrokenStoreNotice::tell_locked(platform::EventSink& events) {
  if (listening_ && kept_) {
    events.emit("store_broken", Json{{"kept", *kept_}});
    kept_.reset();
  }
}

void BrokenStoreNotice::page_listens(platform::EventSink& events) {
  std::lock_guard lock(mutex_);
  listening_ = true;
  tell_locked(events);
}

void BrokenStoreNotice::set_aside(std::string kept, platform::EventSink& events) {
  std::lock_guard lock(mutex_);
  kept_ = std::move(kept);
  tell_locked(events);
}

void start_store_check(Dispatcher& dispatcher, AppState& state, platform::EventSink& events,
                       store::StateStore held) {
  // Takes its own copy of `held`, as the task runs on after this function has returned.
  auto check = [&state, &events, held](std::stop_token stop) mutable {
    const auto began = std::chrono::steady_clock::now();
    const store::PageCheck found = store::check_every_page(held.db_path(), stop);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    const bool damaged = found.kind == store::PageCheck::Kind::Damaged;
    if (damaged)
      platform::logf("🚨 state.db 有损坏的页 ({}), 移到一边, 用新的 store ({} ms)", found.detail,
                     took.count());
    else if (found.kind == store::PageCheck::Kind::Unchecked)
      platform::logf("⚠️ state.db 没能全部检查 ({}), 照常使用 ({} ms)", found.detail,
                     took.count());
    else
      platform::logf("→ state.db 检查完好 ({} ms)", took.count());
    // Reached on every outcome, an incomplete check included, because writes are held until the
    // verdict. Only proven damage passes true.
    held.settle_check(damaged);
    if (!damaged)
      return;
    auto lock = state.store.lock();
    if (!lock) {
      platform::logf("🚨 state.db 没能移到一边: {}", lock.error());
      return;
    }
    // Without a path there is nothing to tell the page.
    if (auto kept = (***lock).take_replaced()) {
      platform::logf("→ 损坏的 state.db 已移到 {}", kept->string());
      state.broken_store.set_aside(kept->string(), events);
    }
  };
  // A refused task never runs the check, so the hold is settled here as undamaged; otherwise
  // nothing would end it.
  if (!dispatcher.start_task("store_check", check))
    held.settle_check(false);
}

void on_app_setup(platform::EventSink& events) {
  events.emit("backend_ready", Json(true));
}

bool on_close_requested(platform::EventSink& events) {
  // Once the flag is set the close goes through without asking the front end again.
  if (force_close_flag.load())
    return false;
  events.emit("close_request", Json(nullptr));
  return true;
}

void on_work_stuck(AppState& state, Dispatcher& dispatcher, platform::EventSink& events,
                   const shell::StuckWork& work, std::function<void(std::string)> resume) {
  // Off the GTK thread: the mark is written with an fsync, and a turn may take a moment to end.
  auto recover = [&state, &dispatcher, &events, work, resume](std::stop_token) {
    // After a dialog flood the page is still there, so no turn is cancelled and `resume` is not
    // called.
    if (work.kind == shell::StuckWork::Kind::Dialogs) {
      events.emit("work_stuck", Json{{"folder", mark(state, work)}});
      return;
    }
    // One deadline covers both waits: if the cancel answers after 1500 of the 4000 ms, the turns
    // have 2500 ms left to end. A deadline already passed gives a negative rest, raised to 0
    // below.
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
    // The mark is made before `resume` is entered, so the work is already marked when the page
    // comes back. A turn that overran does not hold this up.
    resume(mark(state, work));
  };
  // Closing: nothing is left to bring back.
  if (!dispatcher.start_task("stuck work", recover))
    resume({});
}

} // namespace pebblix::app
