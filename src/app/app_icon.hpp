#pragma once
// The program's icon, drawn in code: the mascot's cream face with a small orange star at the
// upper right, in the theme's colours.
#include <cstdint>
#include <span>
#include <vector>

namespace pebblix::app {

// size x size pixels, 4 bytes a pixel (red, green, blue, alpha), rows from the top.
std::vector<uint8_t> draw_app_icon(int size);

// The window's icons, smallest first.
inline constexpr int kAppIconSizes[] = {16, 32, 48, 64, 128};

struct DrawnIcon {
  int size;
  std::span<const uint8_t> rgba;
};
// draw_app_icon for each of kAppIconSizes, drawn once at build time (icon_gen/): drawing them took
// a noticeable part of every start.
std::span<const DrawnIcon> app_icons();

} // namespace pebblix::app
