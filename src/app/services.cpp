#include "app/services.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/folders.hpp"

namespace pebblix::app {

Paths home_paths() {
  Paths p;
  if (auto home = platform::home_dir()) {
    p.data_dir = *home / ".pebblix";
    p.works_root = *home / "Pebblix";
  }
  if (auto desk = platform::desktop_dir())
    p.desktop = *desk;
  return p;
}

bool sleep_unless_stopped(std::chrono::milliseconds time, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, time, [] { return false; });
  return !stop.stop_requested();
}

Services system_services(platform::HttpClient http, platform::EventSink& events) {
  return Services{platform::system_clock(),
                  platform::secret_service_store(),
                  home_paths(),
                  std::move(http),
                  [](const platform::SpawnOptions& o) { return platform::spawn(o); },
                  sleep_unless_stopped,
                  events};
}

} // namespace pebblix::app
