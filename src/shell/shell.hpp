#pragma once
// The web-view shell: one GTK window with a WebKitGTK view showing the embedded front end.
// It knows nothing of the commands; the application core hands it a handler.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/events.hpp"
#include "platform/json.hpp"
#include "shell/app_files.hpp"
#include "shell/asset_server.hpp"
#include "shell/frame_pages.hpp"

namespace pebblix::shell {

// Answers one invocation exactly once: ok with the value, or an error value, as JSON text.
// Callable from any thread.
using Reply = std::function<void(bool ok, std::string json)>;
// Returns false when the command name is unknown; the shell then answers
// "Command {name} not found" itself.
using InvokeHandler = std::function<bool(std::string command, Json payload, Reply reply)>;

// The file of the app scheme for a request path; none when unknown or corrupt.
using AppFileLookup = std::function<std::optional<AppFile>(std::string_view path)>;

// A square picture, 4 bytes a pixel (red, green, blue, alpha), rows from the top.
struct Icon {
  int size = 0;
  std::vector<uint8_t> rgba;
};

// The work on the stage got stuck: the app page was lost with it, because its page held the
// page's thread until the watchdog ended the web process or because the web process ended
// otherwise (Hung), or its dialogs came too fast and are answered at once (Dialogs).
struct StuckWork {
  enum class Kind { Hung, Dialogs } kind = Kind::Hung;
  // The file of the last work page the asset scheme served to the frame; none when there was
  // none, or it was not a local path.
  std::optional<std::filesystem::path> page;
};
// Called on the GTK thread. After a lost page the page is loaded again once `resume` is called
// (once, from any thread), with an address that tells it it was brought back; when the frame
// held a work, the page is told that the work in `folder` (may be empty: not a folder of the
// works root) was stopped. After a dialog flood `resume` does nothing.
using StuckHook =
    std::function<void(StuckWork work, std::function<void(std::string folder)> resume)>;

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1280, height = 800;
  int min_width = 960, min_height = 600;
};

struct WindowSize {
  int width = 0, height = 0;
};

// The size the window opens at: its own, made smaller only to fit a smaller work area (a side of
// 0 is not known), and never below its minimum.
constexpr WindowSize opening_size(const WindowConfig& w, int area_width, int area_height) {
  const auto fit = [](int want, int least, int area) {
    return area > 0 ? std::max(least, std::min(want, area)) : want;
  };
  return {fit(w.width, w.min_width, area_width), fit(w.height, w.min_height, area_height)};
}

// A change of a work's saved values, sent by its page while the page's storage call runs: `page`
// the file of the frame's address (read in a script world of the program's own, which the page
// cannot reach), `change` the text the page gave. Called on the GTK thread, in the order the
// changes were made.
using WorkChangeHandler =
    std::function<void(const std::filesystem::path& page, std::string_view change)>;

struct ShellConfig {
  WindowConfig window;
  std::string identifier; // also names the web-view data folder under $XDG_DATA_HOME
  std::string name;
  std::string version;
  AppFileLookup app_files;
  // Local files the asset scheme may serve lie within these folders (checked canonically).
  std::vector<std::filesystem::path> asset_scope;
  // Rewrites some served files (a work's page); optional.
  AssetHook asset_hook;
  // The shown work and its pages' ids, shared with the application (which sets the one and mints
  // the others as it serves); the navigation lock keeps the frame within that work.
  std::shared_ptr<FramePages> frame_pages;
  // Scripts run in the page's own world of every work page and of every page in a frame within it,
  // before anything of the page.
  std::vector<std::string> frame_scripts;
  // The event a work's page dispatches on its window for each change of its saved values (its
  // detail a text), and who takes each; none: the frames save nothing.
  std::string work_change_event;
  WorkChangeHandler work_changes;
  std::vector<Icon> icons; // the window's icons, smallest first
  bool automation = false; // let WebKitWebDriver drive the window (tests)
  // Parameters of the app page's first address: what the page is to tell at once.
  std::vector<std::pair<std::string, std::string>> first_query;
};

class Shell : public platform::EventSink {
public:
  // Initialises GTK; fails without a display.
  [[nodiscard]] static std::expected<std::unique_ptr<Shell>, std::string> create(int& argc,
                                                                                 char**& argv);
  ~Shell() override = default;

  virtual void set_invoke_handler(InvokeHandler h) = 0;
  // Called once on the GTK thread when the window exists.
  virtual void set_setup_hook(std::function<void()> h) = 0;
  // Called on the GTK thread for every close request; return true to keep the window open.
  virtual void set_close_hook(std::function<bool()> h) = 0;
  // Without one, a hung page is loaded again at once.
  virtual void set_stuck_hook(StuckHook h) = 0;

  // Builds the window and runs the event loop until the window is gone.
  [[nodiscard]] virtual std::expected<void, std::string> run(const ShellConfig& config) = 0;

  // Any thread: destroys the main window once (a second request does nothing).
  virtual void request_destroy() = 0;
  // The GTK thread: brings the window to the front (a second start of the program asked).
  virtual void present() = 0;
  // Any thread: delivered to the page's listeners in call order, interleaved in order with the
  // answers of invocations.
  void emit(std::string_view event, const Json& payload) override = 0;
};

} // namespace pebblix::shell
