#pragma once
// What the dream needs from outside, so tests run it on a temporary home with a fixed clock.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/app_error.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"

namespace pebblix::dream {
namespace fs = std::filesystem;

struct Services {
  const platform::Clock& clock;
  // ~/.pebblix, created when missing.
  std::function<std::expected<fs::path, platform::DataDirError>()> data_dir;
  // ~/Pebblix, created when missing.
  std::function<AppResult<fs::path>()> works_root;
  // What lists the works root for its reviewed projects.
  platform::ListDir list_dir = platform::list_dir;
};

// The given folders and clock.
Services default_services(const platform::Clock& clock, const platform::Paths& paths);

// A data-folder failure worded with `no_home` for a missing home folder, else the OS error.
std::string data_dir_error_text(const platform::DataDirError& e, std::string_view no_home);

} // namespace pebblix::dream
