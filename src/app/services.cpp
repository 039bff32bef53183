/*
 * Resolves the database path and bundles the system services that commands work through.
 */
#include "app/services.hpp"

#include "platform/folders.hpp"

namespace pebblix::app {

std::expected<std::filesystem::path, std::string> state_db_path(const Paths& paths) {
  return platform::data_file_at(paths.data_dir, "state.db",
                                {"找不到用户主目录", "创建 ~/.pebblix/ 失败: "});
}

Services system_services(Paths paths, platform::HttpClient http, platform::EventSink& events) {
  // The clock, credentials, sleeper and events are held by reference, so events must outlive the
  // result. share_cards stays null and frame_pages gets a new object by default.
  return Services{platform::system_clock(),
                  platform::secret_service_store(),
                  std::move(paths),
                  std::move(http),
                  [](const platform::SpawnOptions& o) { return platform::spawn(o); },
                  platform::system_sleeper(),
                  events};
}

} // namespace pebblix::app
