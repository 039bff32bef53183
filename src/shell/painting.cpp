/*
 * Looks for a DRM render node and, finding none, switches WebKit to CPU painting through the
 * environment.
 */
#include "shell/painting.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace pebblix::shell {
namespace {

constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Mesa's own reading of a boolean variable.
bool mesa_true(const char* v) {
  if (v == nullptr)
    return false;
  const std::string_view s(v);
  return s == "1" || s == "true" || s == "t" || s == "yes" || s == "y";
}

} // namespace

bool has_gpu(const std::filesystem::path& dri_dir) {
  if (mesa_true(std::getenv("LIBGL_ALWAYS_SOFTWARE")))
    return false;
  std::error_code ec;
  // A missing or unreadable directory sets ec, which ends the loop as no GPU; renderD128 counts,
  // card0 does not.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD"))
      return true;
  return false;
}

void paint_on_cpu_without_gpu(const std::filesystem::path& dri_dir) {
  // Even an empty value counts as set and is kept.
  if (std::getenv(kCpuPainting) == nullptr && !has_gpu(dri_dir))
    ::setenv(kCpuPainting, "1", 0);
}

} // namespace pebblix::shell
