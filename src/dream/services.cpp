#include "dream/services.hpp"

#include "platform/fs.hpp"
#include "works/works_root.hpp"

namespace pebblix::dream {

Services default_services(const platform::Clock& clock) {
  return {clock, [] { return platform::data_dir(); }, [] { return works::works_root_dir(); }};
}

std::string data_dir_error_text(const platform::DataDirError& e, std::string_view no_home) {
  if (e.kind == platform::DataDirError::Kind::NoHome)
    return std::string(no_home);
  return platform::io_error_text(e.ec);
}

} // namespace pebblix::dream
