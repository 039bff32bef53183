#include "app/services.hpp"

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

Services system_services(platform::HttpClient http, platform::EventSink& events) {
  return Services{platform::system_clock(),
                  platform::secret_service_store(),
                  home_paths(),
                  std::move(http),
                  [](const platform::SpawnOptions& o) { return platform::spawn(o); },
                  platform::system_sleeper(),
                  events};
}

} // namespace pebblix::app
