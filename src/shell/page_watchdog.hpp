#pragma once
// A work's frame shares the app page's thread: a work that never yields holds every answer, the
// title bar and the close button with it. The shell asks the page a trivial question every so
// often and ends its web process at most kPageHangLimit after its last answer (WebKit's own
// responsiveness flag stays true while a page spins). An open native dialog holds the thread
// too, without being a hang. Pure: the shell feeds it the time; testable without a window.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
// Far above the tick and the main loop's jitter under load: a gap this long is the program's.
inline constexpr std::chrono::milliseconds kProgramAwayGap{2000};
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
  // after the start before its first answer; once, until the next start), or nothing. A tick
  // that comes more than kProgramAwayGap after the previous one finds the program itself was
  // away (stopped, or starved of the processor): the page's answer may be waiting unread, so the
  // wait starts over, as after a dialog.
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
  WatchClock::time_point heard_{}, sent_{}, ticked_{};
  unsigned generation_ = 0;
  bool out_ = false;
  bool answered_once_ = false;
  bool dialog_ = false;
  bool ended_ = false;
  bool stopped_ = false;
};

// The shown work's dialogs. A loop of alert() must not keep the child clicking, and a game that
// asks at the child's pace must keep working: a dialog that opens within kDialogQuick of the
// previous one's closing offers the child to stop this page's dialogs, and only that choice
// answers the later ones at once, until another work is shown in the frame or the assistant's
// rewrite of this one is. A loop and a game look alike from here (both ask again as soon as they
// are answered), so the offer is only an offer. Pure, like the watchdog.
// A page that leaves longer between its dialogs leaves the child that long to go to another work
// (a browser's limit for the same offer).
inline constexpr std::chrono::milliseconds kDialogQuick{3000};

class DialogFlood {
public:
  enum class Verdict {
    Show,  // as the page asked
    Offer, // shown with the way out
    Answer // at once, not shown: the child stopped this page's dialogs
  };

  // A document was loaded into the work frame: the file `file` of the work `work` (the shell
  // names it by the work on the stage), `version` telling one content of the file from another.
  // Another work than the one whose dialogs the child stopped lets them show again; a page of it
  // loading again does not (its sub-pages, a reload), unless it is `written` (a page a turn of
  // the assistant wrote, which the app page shows afresh) and not as the frame last had it. The
  // child stopped what looped, not what it was rewritten into; the page shown afresh as it was
  // (an edit announced before its tool ran, a turn that changed another file) still loops.
  void page_shown(std::string_view work, std::string_view file, std::string_view version,
                  bool written = false);
  // A dialog asks to be shown at `now`.
  Verdict on_dialog(WatchClock::time_point now);
  // The dialog shown by on_dialog was answered at `now`; `stop` when the child chose to stop
  // this page's dialogs with it. True when that choice stopped them.
  bool closed(WatchClock::time_point now, bool stop);
  bool stopped() const { return stopped_; }

private:
  // Far more files than a work's pages; past it, the next page a turn wrote counts as new.
  static constexpr size_t kMaxVersions = 256;

  std::string page_;
  std::string asked_page_;   // the page of the dialog shown
  std::string stopped_page_; // the page whose dialogs the child stopped
  std::unordered_map<std::string, std::string> versions_; // of the files of page_ shown so far
  std::optional<WatchClock::time_point> last_closed_;
  bool stopped_ = false;
};

} // namespace pebblix::shell
