#pragma once
// The program's icon, drawn in code: the mascot's cream face with a small orange star at the
// upper right, in the theme's colours.
#include <cstdint>
#include <vector>

namespace pebblix::app {

// size x size pixels, 4 bytes a pixel (red, green, blue, alpha), rows from the top.
std::vector<uint8_t> draw_app_icon(int size);

} // namespace pebblix::app
