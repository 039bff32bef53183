#include "shell/page_watchdog.hpp"

namespace pebblix::shell {

void PageWatchdog::start(WatchClock::time_point now) {
  ++generation_;
  heard_ = now;
  sent_ = now - interval_;
  out_ = false;
  answered_once_ = false;
  dialog_ = false;
  ended_ = false;
}

PageWatchdog::Step PageWatchdog::tick(WatchClock::time_point now, bool dialog_open) {
  if (stopped_ || ended_)
    return Step::Wait;
  // The wait starts over when a dialog closes: the page could not answer while it was open.
  if (dialog_open || dialog_) {
    dialog_ = dialog_open;
    heard_ = now;
    if (dialog_open)
      return Step::Wait;
  }
  if (out_) {
    if (now - heard_ + tick_ < (answered_once_ ? limit_ : first_))
      return Step::Wait;
    ended_ = true;
    return Step::End;
  }
  if (now - sent_ < interval_)
    return Step::Wait;
  out_ = true;
  sent_ = now;
  return Step::Ping;
}

void PageWatchdog::answered(unsigned ping, WatchClock::time_point now) {
  if (ping != generation_ || !out_)
    return;
  out_ = false;
  answered_once_ = true;
  heard_ = now;
}

void DialogFlood::page_shown(std::string_view uri) {
  page_ = uri;
  if (flooded_ && uri == flooded_page_)
    return;
  flooded_ = false;
  flooded_page_.clear();
  recent_.clear();
}

bool DialogFlood::on_dialog(WatchClock::time_point now, bool& began) {
  began = false;
  if (flooded_)
    return true;
  while (!recent_.empty() && now - recent_.front() >= kDialogWindow)
    recent_.pop_front();
  if (recent_.size() < kDialogBurst) {
    recent_.push_back(now);
    return false;
  }
  flooded_ = true;
  flooded_page_ = page_;
  recent_.clear();
  began = true;
  return true;
}

} // namespace pebblix::shell
