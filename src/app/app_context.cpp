#include "app/app_context.hpp"

namespace pebblix::app {

shell::ShellConfig build_app_context() {
  shell::ShellConfig c;
  c.window.title = kProductName;
  c.identifier = kIdentifier;
  c.version = kVersion;
  return c;
}

}  // namespace pebblix::app
