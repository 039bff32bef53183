/*
 * Binds the dream's outside needs to real folders and words data-folder errors. The folder
 * functions own copies of the paths and run on each call, but the clock is held by reference and
 * must outlive the Services.
 */
#include "dream/services.hpp"

#include "platform/fs.hpp"
#include "works/works_root.hpp"

namespace pebblix::dream {

Services default_services(const platform::Clock& clock, const platform::Paths& paths) {
  return {clock, [dir = paths.data_dir] { return platform::data_dir_at(dir); },
          [paths] { return works::works_root_dir(paths); }};
}

std::string data_dir_error_text(const platform::DataDirError& e, std::string_view no_home) {
  if (e.kind == platform::DataDirError::Kind::NoHome)
    return std::string(no_home);
  return platform::io_error_text(e.ec);
}

} // namespace pebblix::dream
