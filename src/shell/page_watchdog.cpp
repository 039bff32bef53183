#include "shell/page_watchdog.hpp"

namespace pebblix::shell {

void PageWatchdog::start(WatchClock::time_point now) {
  ++generation_;
  heard_ = now;
  ticked_ = now;
  sent_ = now - interval_;
  out_ = false;
  answered_once_ = false;
  dialog_ = false;
  ended_ = false;
}

PageWatchdog::Step PageWatchdog::tick(WatchClock::time_point now, bool dialog_open) {
  if (stopped_ || ended_)
    return Step::Wait;
  if (now - ticked_ > kProgramAwayGap)
    heard_ = now;
  ticked_ = now;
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

void DialogFlood::page_shown(std::string_view work, std::string_view file, std::string_view version,
                             bool written) {
  if (work != page_ || versions_.size() >= kMaxVersions)
    versions_.clear();
  page_ = work;
  auto [seen, fresh] = versions_.try_emplace(std::string(file), version);
  const bool rewritten = written && (fresh || seen->second != version);
  seen->second = version;
  if (rewritten) // a choice made in a dialog of the page before stops nothing of this one
    asked_page_.clear();
  else if (stopped_ && work == stopped_page_)
    return;
  // The time of the last close stays: a page that keeps loading another one between its
  // dialogs is offered the way out all the same.
  stopped_ = false;
  stopped_page_.clear();
}

DialogFlood::Verdict DialogFlood::on_dialog(WatchClock::time_point now) {
  if (stopped_)
    return Verdict::Answer;
  asked_page_ = page_;
  return last_closed_ && now - *last_closed_ < kDialogQuick ? Verdict::Offer : Verdict::Show;
}

bool DialogFlood::closed(WatchClock::time_point now, bool stop) {
  last_closed_ = now;
  if (!stop || stopped_ || asked_page_ != page_) // the page it came from is no longer shown
    return false;
  stopped_ = true;
  stopped_page_ = page_;
  return true;
}

} // namespace pebblix::shell
