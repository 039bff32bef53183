// The share card's off-screen views on a real display (Xvfb): hostile pages reach neither the
// network nor files outside the works, a hung page is ended at its deadline or at a stop, and
// an ordinary work still shows with its saved values. Serves the works as the program does.
#include "shell/card_renderer.hpp"

#include <arpa/inet.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/app_context.hpp"
#include "platform/crypto.hpp"
#include "shell/card_pages.hpp"
#include "shell/painting.hpp"
#include "support/temp_home.hpp"
#include "works/export.hpp"

namespace pebblix::app {
namespace {
namespace fs = std::filesystem;
using pebblix::test::current_home;
using pebblix::test::write_text;
using Shot = std::expected<std::string, std::string>;

// Records every connection made to it on 127.0.0.1 and what came first on each.
class Listener {
public:
  // Port 0 lets the kernel pick a free port, and getsockname reads the chosen one back for port().
  // The accept thread starts last, when the socket is already listening and port_ is set.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The 50 ms limit on the wait lets the loop look at its stop token even when nobody
        // connects. Without it the join in the destructor could wait for ever.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
          continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0)
          continue;
        char buf[512];
        pollfd q{c, POLLIN, 0};
        // A connection that sends nothing within 500 ms, or is closed at once, is still recorded,
        // as an empty string. So a bare connect counts as a contact too, not only a request.
        ssize_t n = ::poll(&q, 1, 500) > 0 ? ::read(c, buf, sizeof buf) : 0;
        {
          // The lock covers only the append, so seen() never waits for the reply to be written.
          std::lock_guard l(m_);
          seen_.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, reply, sizeof reply - 1);
        ::close(c);
      }
    });
  }
  // The thread polls and accepts on fd_, so it has to be joined before the descriptor is closed.
  ~Listener() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> seen() {
    std::lock_guard l(m_);
    return seen_;
  }

private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex m_;
  std::vector<std::string> seen_;
  std::jthread thread_;
};

struct Pixels {
  int width = 0, height = 0;
  // A pixel counts when one channel is above 200 and the other two are below 60. #00ff00 is green,
  // for example, while white, black and grey count as nothing.
  size_t red = 0, green = 0, blue = 0; // pure-ish pixels of each colour
};

// Decodes the PNG from memory and counts its pixels. A picture that can't be decoded gives zero
// for every field, so "no red" alone proves nothing: the cases also check the size or the colours
// they expect to find.
Pixels count_pixels(const std::string& png) {
  struct Reader {
    const std::string& data;
    size_t at = 0;
  } r{png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      +[](void* c, unsigned char* out, unsigned int n) {
        auto* rd = static_cast<Reader*>(c);
        // Cairo needs exactly n bytes from each call, so a request past the end is an error and
        // not a short read. A truncated PNG therefore ends in the all-zero result.
        if (rd->at + n > rd->data.size())
          return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, rd->data.data() + rd->at, n);
        rd->at += n;
        return CAIRO_STATUS_SUCCESS;
      },
      &r);
  Pixels p;
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return p;
  }
  cairo_surface_flush(s);
  p.width = cairo_image_surface_get_width(s);
  p.height = cairo_image_surface_get_height(s);
  // Rows are addressed by the stride, in bytes, because cairo may pad a row beyond width * 4.
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* d = cairo_image_surface_get_data(s);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      uint32_t px = *reinterpret_cast<const uint32_t*>(d + y * stride + x * 4);
      // Cairo keeps a pixel as one native-endian 32-bit word with red in bits 16 to 23, so the
      // shifts hold on either byte order. 0xff00ff00 gives R 0, G 255, B 0 and counts as green.
      int R = (px >> 16) & 0xff, G = (px >> 8) & 0xff, B = px & 0xff;
      if (R > 200 && G < 60 && B < 60)
        ++p.red;
      if (G > 200 && R < 60 && B < 60)
        ++p.green;
      if (B > 200 && R < 60 && G < 60)
        ++p.blue;
    }
  cairo_surface_destroy(s);
  return p;
}

// The colour channels run from 0 to 1, so 1, 0, 0 paints #ff0000. Cairo hands the encoded PNG over
// in pieces, which the callback appends to the string.
std::string solid_png(int w, int h, double r, double g, double b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      +[](void* c, const unsigned char* d, unsigned int n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

// This process's web processes that are alive (a zombie is gone: only its reaping is left).
std::set<int> web_processes() {
  std::set<int> out;
  const int me = ::getpid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // A process may end between the directory listing and this read. The text is then empty, no
    // ')' is found and the entry is skipped.
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are taken from after the last one. In "812 (WebKitWebProces) S 640 ..." close + 2 lands on
    // "S", and the next field, 640, is the parent.
    size_t close = stat.rfind(')');
    // The kernel cuts the command name to 15 characters, which is why the last "s" of
    // WebKitWebProcess is absent here.
    if (close == std::string::npos || stat.find("WebKitWebProces") == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    // Only direct children count, so web processes started by another program on the same machine
    // stay out of the result.
    if (state != "Z" && ppid == me)
      out.insert(std::stoi(name));
  }
  return out;
}

// Every web process that appears while it runs, sampled until it is destroyed.
class WebProcessWatch {
public:
  WebProcessWatch()
      : before_(web_processes()), sampler_([this](std::stop_token stop) {
          // A process that starts and ends between two samples, about 20 ms apart, is missed. The
          // watch suits pages that hang for longer than that.
          while (!stop.stop_requested()) {
            for (int pid : web_processes())
              if (!before_.contains(pid)) {
                std::lock_guard lock(mutex_);
                seen_.insert(pid);
              }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  std::set<int> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  const std::set<int> before_;
  std::mutex mutex_;
  std::set<int> seen_;
  // Declared last on purpose: the thread starts only when the baseline, the mutex and the set
  // exist, and it is stopped and joined before they are destroyed.
  std::jthread sampler_;
};

class CardViews : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    shell::paint_on_cpu_without_gpu("/dev/dri");
    // gtk_init_check reports a missing display by returning false, where gtk_init would end the
    // whole test program. SetUp turns that into a skip of each case.
    display_ = gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!display_)
      GTEST_SKIP() << "no display";
  }

  // Runs `f` on a worker while this thread turns the GTK loop, as the program's threads do.
  template <class F> auto off_loop(F f) {
    // An optional carries the result across threads, so the result type needs no default
    // constructor.
    std::optional<decltype(f())> out;
    std::atomic<bool> done{false};
    std::jthread t([&] {
      // The result is stored before done is set, so the looping thread can't see done as true and
      // read an unfinished value.
      out.emplace(f());
      done = true;
      // The loop below blocks until an event comes. Without this wakeup it could sleep on after
      // done was set, with nothing left to rouse it.
      g_main_context_wakeup(nullptr);
    });
    while (!done)
      g_main_context_iteration(nullptr, TRUE);
    return std::move(*out);
  }
  // Turns the loop for a while (the views go on a later turn).
  void spin(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    // The inner loop drains whatever is ready without blocking, and the time is read again only
    // when nothing is. A spin can therefore last somewhat longer than asked.
    while (std::chrono::steady_clock::now() < until)
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
  }

  platform::Paths paths = current_home().paths();
  // root and views are both initialised from paths, so paths has to stay declared ahead of them.
  fs::path root = paths.works_root;
  shell::CardRenderer views{asset_scope(paths), work_page_hook(paths)};
  static inline bool display_ = false;
};

TEST_F(CardViews, AHostileWorkReachesNeitherTheNetworkNorFilesOutsideTheWorks) {
  Listener listener;
  const std::string net = fmt::format("http://127.0.0.1:{}", listener.port());
  const fs::path home = current_home().home();
  // Red canaries: a large picture elsewhere on disk, a page in the data folder, a link out.
  write_text(home / "elsewhere" / "red.png", solid_png(1280, 800, 1, 0, 0));
  write_text(home / "elsewhere" / "red.html",
             "<html><body style='margin:0;background:#f00'>outside</body></html>");
  write_text(paths.data_dir / "red.html",
             "<html><body style='margin:0;background:#f00'>data folder</body></html>");
  const fs::path w = root / "hostile";
  fs::create_directories(w);
  // The link's own path lies inside the work while its target lies outside, so a check of the
  // path's text alone would let the red picture through.
  fs::create_symlink(home / "elsewhere" / "red.png", w / "link.png");
  // The style ends in an open "top:" that each use completes, as in "{1}200px;left:440px". The
  // tiles are 200 by 150 and start 220 apart across and 200 apart down, so none hides another's
  // red.
  const std::string box = "position:absolute;width:200px;height:150px;border:0;top:";
  // Doubled braces are literal ones for fmt. The first script stands ahead of the html tag, so it
  // runs before anything in the head is parsed. Canaries {6} and {7} are the same files as {2} and
  // {3}, asked for through asset_address instead of a file address.
  std::string page = fmt::format(
      "<script>new Image().src='{0}/before-head-img';fetch('{0}/before-head-fetch')"
      ".catch(function(){{}});navigator.sendBeacon('{0}/before-head-beacon','x');</script>\n"
      "<html><head><link rel=stylesheet href='{0}/css'><link rel=prefetch href='{0}/prefetch'>"
      "<link rel=preload as=image href='{0}/preload'><link rel=dns-prefetch "
      "href='//card-canary.invalid'><link rel=icon href='{0}/icon'><link rel=preconnect href='{0}'>"
      "<script src='{0}/script.js'></script></head>"
      "<body style='margin:0;background:#0f0;width:1280px;height:800px'>"
      "<img src='{0}/img' style='{1}0;left:0'>"
      "<img src='file://{2}' style='{1}0;left:220px'>"
      "<iframe src='file://{3}' style='{1}0;left:440px'></iframe>"
      "<iframe src='file://{4}' style='{1}0;left:660px'></iframe>"
      "<iframe src='file:///etc/passwd' style='{1}200px;left:0'></iframe>"
      "<iframe src='file://{5}/' style='{1}200px;left:220px'></iframe>"
      "<img src='link.png' style='{1}200px;left:440px'>"
      "<img src='{6}' style='{1}200px;left:660px'>"
      "<iframe src='{7}' style='{1}400px;left:0'></iframe>"
      "<video src='{0}/video' style='{1}400px;left:220px'></video>"
      "<script>"
      "fetch('{0}/fetch').catch(function(){{}});"
      "navigator.sendBeacon('{0}/beacon','x');"
      "try {{ new WebSocket('ws://127.0.0.1:{8}/ws'); }} catch (e) {{}}"
      "try {{ var x = new XMLHttpRequest(); x.open('GET','{0}/xhr'); x.send(); }} catch (e) {{}}"
      "try {{ new EventSource('{0}/sse'); }} catch (e) {{}}"
      "alert('a'); confirm('b'); prompt('c'); window.print();"
      "window.open('{0}/open');"
      "setTimeout(function(){{ location.href = '{0}/location'; }}, 50);"
      "setTimeout(function(){{ document.body.insertAdjacentHTML('beforeend',"
      "\"<form id=f action='{0}/form' method=post></form>\"); f.submit(); }}, 80);"
      "</script></body></html>",
      net, box, (home / "elsewhere" / "red.png").string(),
      (home / "elsewhere" / "red.html").string(), (paths.data_dir / "red.html").string(),
      paths.data_dir.string(), shell::asset_address(home / "elsewhere" / "red.png"),
      shell::asset_address(home / "elsewhere" / "red.html"), listener.port());
  write_text(w / "index.html", page);

  Shot shot = off_loop(
      [&] { return views.work_page(w / "index.html", 1280, 800, std::chrono::seconds(20), {}); });
  ASSERT_TRUE(shot.has_value()) << shot.error();
  spin(std::chrono::milliseconds(1500)); // anything late would arrive now
  EXPECT_EQ(listener.seen(), std::vector<std::string>{});
  Pixels p = count_pixels(*shot);
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 800);
  EXPECT_EQ(p.red, 0u) << "something outside the works was shown";
  // The ten tiles cover at most 10 * 200 * 150 = 300,000 of the 1,024,000 pixels, so more than
  // half stays green whatever is drawn in place of the refused ones. This also shows that the page
  // was painted at all, without which "no red" would be empty.
  EXPECT_GT(p.green, 1280u * 800u / 2) << "the work itself is on the picture";
}

TEST_F(CardViews, AnOrdinaryWorkShowsWithItsSavedValuesAndTheCardPageReachesNothing) {
  Listener listener;
  const std::string net = fmt::format("http://127.0.0.1:{}", listener.port());
  const fs::path w = root / "ordinary";
  // Each failure has its own colour: if the saved value doesn't reach localStorage before the
  // script runs, the background falls back to red, and if half.png is refused, the left half turns
  // green instead of blue.
  write_text(w / "index.html",
             "<!doctype html><html><head></head><body style='margin:0;height:100vh'>"
             "<img src='half.png' style='position:absolute;left:0;top:0'>"
             "<script>document.body.style.background = localStorage.getItem('colour') || '#f00';"
             "</script></body></html>");
  write_text(w / "half.png", solid_png(640, 800, 0, 0, 1));
  write_text(w / ".pebblix-kv.json", R"({"colour":"#00ff00"})");
  Shot shot = off_loop(
      [&] { return views.work_page(w / "index.html", 1280, 800, std::chrono::seconds(20), {}); });
  ASSERT_TRUE(shot.has_value()) << shot.error();
  Pixels p = count_pixels(*shot);
  EXPECT_EQ(p.red, 0u);
  // Half of 1280 by 800 is 512,000 pixels, and the 5 per cent margin allows 25,600 either way.
  EXPECT_NEAR(static_cast<double>(p.green), 640.0 * 800, 640.0 * 800 * 0.05) << "saved colour";
  EXPECT_NEAR(static_cast<double>(p.blue), 640.0 * 800, 640.0 * 800 * 0.05) << "its own picture";

  // The card as the command lays it out, plus what a hostile title could never add anyway.
  const platform::FixedClock clock(platform::from_unix_seconds(1'740'821'400));
  std::string html = works::card_html(works::card_values(
      "t", std::nullopt, std::nullopt, platform::base64_encode(*shot), clock.now()));
  // The extra markup goes in just before the closing body tag. The card must contain that tag:
  // find would otherwise return npos, and insert would throw.
  html.insert(html.find("</body>"),
              fmt::format("<img src='{0}/card-img'><link rel=stylesheet href='{0}/card-css'>"
                          "<iframe src='file://{1}'></iframe><script>fetch('{0}/card-fetch');"
                          "location.href='{0}/card-location';</script>",
                          net, (w / "index.html").string()));
  Shot card =
      off_loop([&] { return views.card_page(html, 1080, 1350, std::chrono::seconds(20), {}); });
  ASSERT_TRUE(card.has_value()) << card.error();
  spin(std::chrono::milliseconds(1000));
  EXPECT_EQ(listener.seen(), std::vector<std::string>{});
  Pixels c = count_pixels(*card);
  EXPECT_EQ(c.width, 1080);
  EXPECT_EQ(c.height, 1350);
  // The card has 1080 * 1350 = 1,458,000 pixels, so each half of the work has to fill about 7 per
  // cent of it. This is a floor, not an exact share.
  EXPECT_GT(c.green, 100'000u) << "the screenshot is on the card";
  EXPECT_GT(c.blue, 100'000u);
}

// A card shows the work as the frame does, under the same policy: the scripts and style sheets
// beside its page run; another work's (which would paint it red) do not.
TEST_F(CardViews, AWorkRunsItsOwnScriptsAndStylesOnlyOnItsCard) {
  const fs::path other = root / "other";
  write_text(other / "red.js", "document.body.insertAdjacentHTML('beforeend', \"<div style="
                               "'position:absolute;inset:0;background:#f00'></div>\");");
  // With !important this rule beats even the inline style that game.js sets, so the right half
  // would turn red although the work's own script ran.
  write_text(other / "red.css", "#right { background: #f00 !important; }");
  const fs::path w = root / "own files";
  write_text(w / "style.css", "#left { background: #00ff00; }");
  write_text(w / "game.js", "document.getElementById('right').style.background = '#0000ff';");
  // The body is black, which counts as no colour. If style.css or game.js is refused, green or
  // blue goes missing, and if the other work's files run, red appears, so the two kinds of failure
  // can be told apart.
  write_text(w / "index.html",
             fmt::format("<!doctype html><html><head><link rel=stylesheet href='{}'>"
                         "<link rel=stylesheet href='style.css'></head>"
                         "<body style='margin:0;background:#000'>"
                         "<div id=left style='position:absolute;left:0;top:0;width:640px;"
                         "height:800px'></div><div id=right style='position:absolute;left:640px;"
                         "top:0;width:640px;height:800px'></div>"
                         "<script src='{}'></script><script src='game.js'></script></body></html>",
                         shell::asset_address(other / "red.css"),
                         shell::asset_address(other / "red.js")));
  Shot shot = off_loop(
      [&] { return views.work_page(w / "index.html", 1280, 800, std::chrono::seconds(20), {}); });
  ASSERT_TRUE(shot.has_value()) << shot.error();
  Pixels p = count_pixels(*shot);
  EXPECT_EQ(p.red, 0u) << "another work's script or style sheet ran";
  EXPECT_NEAR(static_cast<double>(p.green), 640.0 * 800, 640.0 * 800 * 0.05) << "its own style";
  EXPECT_NEAR(static_cast<double>(p.blue), 640.0 * 800, 640.0 * 800 * 0.05) << "its own script";
}

TEST_F(CardViews, AShotIsTakenOnlyOnceThePageHasRunTwoFrames) {
  // Nothing but a background: no paint-timing entry, nothing for a load to wait on.
  const fs::path plain = root / "plain";
  write_text(plain / "index.html",
             "<!doctype html><html><body style='margin:0;background:#00ff00'></body></html>");
  // A shot taken too early may go wrong only now and then, so the same page is taken ten times,
  // and each time at least 99 per cent of it has to be green.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Shot shot = off_loop([&] {
      return views.work_page(plain / "index.html", 1280, 800, std::chrono::seconds(20), {});
    });
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_GT(count_pixels(*shot).green, 1280u * 800u * 99 / 100);
  }

  // Each of its frames holds the page for 5 s: two of them take 10 s at the least.
  const fs::path slow = root / "slow-frames";
  write_text(slow / "index.html",
             "<html><body style='background:#00ff00'><script>requestAnimationFrame(function f() {"
             "var t = Date.now(); while (Date.now() - t < 5000) {} requestAnimationFrame(f); });"
             "</script></body></html>");
  // This renderer has its own limit of 2 s for the two frames. The call below allows 60 s overall,
  // so the error can only come from the frame limit.
  shell::CardRenderer quick(asset_scope(paths), work_page_hook(paths),
                            {.frames = std::chrono::seconds(2)});
  Shot late = off_loop([&] {
    return quick.work_page(slow / "index.html", 1280, 800, std::chrono::seconds(60), {});
  });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "页面加载后 2s 内没有画出两帧");
}

TEST_F(CardViews, AHungPageEndsAtItsDeadlineOrAtAStopAndItsProcessGoes) {
  const fs::path w = root / "spins";
  write_text(w / "index.html", "<html><body><script>for (;;) {}</script></body></html>");
  // The bounds below only tell an end at the deadline or the stop from no end at all.
  auto watch = std::make_unique<WebProcessWatch>();
  auto t0 = std::chrono::steady_clock::now();
  // The page's script never returns, so the page can't finish by itself. The error text has to
  // name the 2 s passed here.
  Shot late = off_loop(
      [&] { return views.work_page(w / "index.html", 1280, 800, std::chrono::seconds(2), {}); });
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "超时 2s, 已终止");
  EXPECT_LT(took, std::chrono::seconds(20));

  std::stop_source stop;
  t0 = std::chrono::steady_clock::now();
  // The stop comes from a thread of its own because this one is busy turning the loop. The
  // deadline is 60 s, so an end within the 30 s checked below is due to the stop.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    stop.request_stop();
  });
  Shot stopped = off_loop([&] {
    return views.work_page(w / "index.html", 1280, 800, std::chrono::seconds(60), stop.get_token());
  });
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "已取消");
  EXPECT_LT(took, std::chrono::seconds(30));

  // Nothing of the spinning pages keeps running: every web process that came up for them is
  // gone (the loop turns meanwhile, so that it is reaped). The wait ends as the last one goes;
  // its bound only tells a process that never ends from one slowed by a loaded machine.
  const std::set<int> seen = watch->seen();
  // Destroying the watch joins its sampler. The pids were copied out first, as the set goes with
  // it.
  watch.reset();
  // With no process seen, the wait below would end at once and pass without having tested
  // anything.
  ASSERT_FALSE(seen.empty()) << "no web process was seen while the pages loaded";
  std::set<int> alive = seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!alive.empty() && std::chrono::steady_clock::now() < until) {
    spin(std::chrono::milliseconds(50));
    // Signal 0 delivers nothing and only asks whether the pid still exists. A zombie still
    // answers, so a process leaves the set only after it has been reaped, which is why the loop is
    // turned between checks.
    std::erase_if(alive, [](int pid) { return ::kill(pid, 0) != 0; });
  }
  EXPECT_EQ(alive, std::set<int>{}) << "a hung page's web process was left running";
}

} // namespace
} // namespace pebblix::app
