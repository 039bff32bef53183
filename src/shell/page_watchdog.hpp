#pragma once
// A work's frame shares the app page's thread: a work that never yields holds every answer, the
// title bar and the close button with it. The shell asks the page a trivial question every so
// often and ends its web process at most kPageHangLimit after its last answer (WebKit's own
// responsiveness flag stays true while a page spins). An open native dialog holds the thread
// too, without being a hang. Pure: the shell feeds it the time; testable without a window.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace pebblix::shell {

using WatchClock = std::chrono::steady_clock;

// Above the longest block of the page's own thread in legitimate slow work (bench_page_block, on
// a loaded machine: a 64 MiB page of photos 3.8 s, the gallery of 10,000 works 4.4 s; a gallery
// that draws every card at its first opening blocks far longer, which is the gallery's fault),
// and low enough that the program is back within 15 s of a freeze.
inline constexpr std::chrono::milliseconds kPageHangLimit{8000};
// A frozen page's last answer came at most this long before it froze.
inline constexpr std::chrono::milliseconds kPingInterval{1000};
// How often the shell asks what to do: the end comes on the last tick before the limit.
inline constexpr std::chrono::milliseconds kWatchTick{250};
// Until a page has answered once its web process may still be starting, which a loaded or slow
// machine can take long over: ending it then would only start the same wait again.
inline constexpr std::chrono::milliseconds kFirstAnswerLimit{30000};

class PageWatchdog {
public:
  enum class Step { Wait, Ping, End };

  explicit PageWatchdog(std::chrono::milliseconds limit = kPageHangLimit,
                        std::chrono::milliseconds interval = kPingInterval,
                        std::chrono::milliseconds first = kFirstAnswerLimit,
                        std::chrono::milliseconds tick = kWatchTick)
      : limit_(limit), interval_(interval), first_(first), tick_(tick) {}

  // A page starts: everything before it is forgotten and the watch runs again.
  void start(WatchClock::time_point now);
  // What to do at `now`: send a ping (none is out), end the page (it owes an answer and the
  // next tick would come later than the limit after its last answer, or kFirstAnswerLimit
  // after the start before its first answer; once, until the next start), or nothing.
  Step tick(WatchClock::time_point now, bool dialog_open);
  // The ping of generation `ping` came back (or failed); an answer to an earlier page's ping
  // is ignored.
  void answered(unsigned ping, WatchClock::time_point now);
  unsigned ping_generation() const { return generation_; }
  // The window is going: never End again.
  void stop() { stopped_ = true; }
  // The web process is gone: nothing to end until the next start.
  void page_gone() { ended_ = true; }
  bool ended() const { return ended_; }

private:
  std::chrono::milliseconds limit_, interval_, first_, tick_;
  WatchClock::time_point heard_{}, sent_{};
  unsigned generation_ = 0;
  bool out_ = false;
  bool answered_once_ = false;
  bool dialog_ = false;
  bool ended_ = false;
  bool stopped_ = false;
};

// The shown work's dialogs: after kDialogBurst of them within kDialogWindow, further ones are
// answered at once until another page is shown in the frame (a loop of alert() must not keep
// the child clicking). Pure, like the watchdog.
inline constexpr size_t kDialogBurst = 3;
inline constexpr std::chrono::milliseconds kDialogWindow{10000};

class DialogFlood {
public:
  // A document was loaded into the work frame. Another page than the flooded one ends the
  // flood; the flooded page loading itself again does not.
  void page_shown(std::string_view uri);
  // A dialog asks to be shown: true when it is to be answered at once. `began` is set when
  // this very dialog started the flood.
  bool on_dialog(WatchClock::time_point now, bool& began);
  bool flooded() const { return flooded_; }

private:
  std::deque<WatchClock::time_point> recent_;
  std::string page_;
  std::string flooded_page_;
  bool flooded_ = false;
};

} // namespace pebblix::shell
