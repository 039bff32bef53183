// Bodies of the application core's own commands.
#include "app/command_bodies.hpp"
#include "app/debug_log.hpp"

namespace pebblix::app::bodies {

Result force_close(Ctx& c) {
  force_close_flag.exchange(true);
  c.window.request_destroy();
  return Json(nullptr);
}

Result write_debug_log(Ctx&, std::string context, std::string prompt, std::string raw) {
  if (auto r = app::write_debug_log(context, prompt, raw); !r)
    return std::unexpected(r.error());
  return Json(nullptr);
}

Result read_debug_log(Ctx&) {
  auto r = app::read_debug_log();
  if (!r)
    return std::unexpected(r.error());
  return Json(std::move(*r));
}

} // namespace pebblix::app::bodies
