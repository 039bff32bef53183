#pragma once
// How the web process paints, chosen before it starts.
#include <filesystem>

namespace pebblix::shell {

// A machine has a GPU when it has a DRM render node and Mesa is not told to draw in software.
bool has_gpu(const std::filesystem::path& dri_dir);

// Without a GPU, GL is Mesa's software rasterizer: WebKit's GPU painter then compiles shaders
// for every kind of content before the first frame (seconds on a new user's empty shader cache),
// while its CPU painter draws the same page at once. Compositing stays on, so 3D transforms and
// WebGL are unchanged. A value the user set is kept. Call before any thread starts: it writes the
// environment the web process inherits.
void paint_on_cpu_without_gpu(const std::filesystem::path& dri_dir);

} // namespace pebblix::shell
