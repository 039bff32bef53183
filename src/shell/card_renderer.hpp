#pragma once
// Screenshots for share cards, taken by web views of the program's own that are never shown.
// They live in a web context of their own: their own web and network processes, nothing stored
// on disk, no bridge, no app page. A work is loaded through the asset scheme (its policy header,
// its saved values) under a navigation lock; the card page is served from memory under a policy
// that reaches nothing. Script dialogs, printing, permissions, file choosers and downloads are
// all refused. Everything runs on the GTK main loop; the calls only wait for it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "shell/asset_server.hpp"

namespace pebblix::shell {

struct ShotTimes {
  // A page that has not finished loading by then settles as it is.
  std::chrono::milliseconds load_budget = std::chrono::seconds(8);
  // After the load, for the first frames of its scripts and animations: no shot before.
  std::chrono::milliseconds settle = std::chrono::milliseconds(500);
  // After the load, for two animation frames to have run (the first paint can take a second or
  // two on a loaded machine): no shot before they have, and none at all when they have not by
  // then.
  std::chrono::milliseconds frames = std::chrono::seconds(10);
};

class CardRenderer {
public:
  // `asset_scope` and `asset_hook` as the window's asset scheme has them.
  CardRenderer(std::vector<std::filesystem::path> asset_scope, AssetHook asset_hook,
               ShotTimes times = {});
  ~CardRenderer();
  CardRenderer(const CardRenderer&) = delete;
  CardRenderer& operator=(const CardRenderer&) = delete;

  // From any thread but the GTK one, while the GTK main loop runs: the PNG of the page at
  // width x height. Waits until it is there, `deadline` has passed or `stop` is requested; in the
  // last two cases the view's web process is ended. The error is the reason, in words.
  [[nodiscard]] std::expected<std::string, std::string>
  work_page(const std::filesystem::path& page, int width, int height,
            std::chrono::milliseconds deadline, std::stop_token stop);
  [[nodiscard]] std::expected<std::string, std::string>
  card_page(std::string html, int width, int height, std::chrono::milliseconds deadline,
            std::stop_token stop);

  // On the GTK thread once its main loop has ended: ends the web process of every card still
  // being shot, so that a hung work cannot outlive the program (its own stop is posted to a loop
  // that no longer runs).
  void end_all();

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace pebblix::shell
