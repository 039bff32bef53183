/*
 * Paints the icon by asking which colour lies at a point of a 48 x 48 view and averaging the
 * answers into pixels. draw_app_icon maps each pixel to a grid of points and calls sample for
 * each; sample tests the point against ellipses, curves and a polygon and lays each hit over the
 * colour so far, so the order of its tests is the order of the layers. Colours stay straight-alpha
 * doubles from 0 to 1 until the final bytes.
 */
#include "app/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace pebblix::app {
namespace {

struct Rgba {
  double r, g, b, a;
};

// The hex reads 0xRRGGBB: 0xFFAE8C gives 1.0, 174/255 and 140/255.
constexpr Rgba rgb(unsigned hex, double a = 1.0) {
  return {((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0, a};
}

Rgba mix(Rgba x, Rgba y, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
          x.a + (y.a - x.a) * t};
}

// Source over destination, straight alpha.
void over(Rgba& dst, Rgba src) {
  // On an empty pixel the source colour comes through undimmed: alpha 0.5 over alpha 0 gives a =
  // 0.5 and r = src.r * 0.5 / 0.5. When both are fully transparent a is 0, and the early return
  // avoids dividing by it.
  double a = src.a + dst.a * (1 - src.a);
  if (a <= 0) {
    dst = {0, 0, 0, 0};
    return;
  }
  dst.r = (src.r * src.a + dst.r * dst.a * (1 - src.a)) / a;
  dst.g = (src.g * src.a + dst.g * dst.a * (1 - src.a)) / a;
  dst.b = (src.b * src.a + dst.b * dst.a * (1 - src.a)) / a;
  dst.a = a;
}

struct Pt {
  double x, y;
};

// The result is 1 on the outline and less inside; it is a share of the radius, not a length in
// view units.
double ellipse_value(Pt p, Pt c, double rx, double ry) {
  double dx = (p.x - c.x) / rx, dy = (p.y - c.y) / ry;
  return std::sqrt(dx * dx + dy * dy);
}

double segment_distance(Pt p, Pt a, Pt b) {
  double vx = b.x - a.x, vy = b.y - a.y;
  double len2 = vx * vx + vy * vy;
  // The clamp keeps the nearest point between the two ends; a segment of no length is measured
  // from a.
  double t = len2 > 0 ? std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / len2, 0.0, 1.0) : 0;
  double dx = p.x - (a.x + t * vx), dy = p.y - (a.y + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

std::vector<Pt> cubic(Pt p0, Pt p1, Pt p2, Pt p3) {
  std::vector<Pt> out;
  for (int i = 0; i <= 16; ++i) {
    double t = i / 16.0, u = 1 - t;
    out.push_back(
        {u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
         u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y});
  }
  return out;
}

double polyline_distance(Pt p, const std::vector<Pt>& line) {
  double d = 1e9;
  for (size_t i = 1; i < line.size(); ++i)
    d = std::min(d, segment_distance(p, line[i - 1], line[i]));
  return d;
}

bool inside_polygon(Pt p, const std::vector<Pt>& poly) {
  bool in = false;
  // Even-odd rule over a ray to the right. The first test passes only for an edge whose ends lie
  // on different sides of p.y, so the division never meets a horizontal edge's zero height.
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++)
    if ((poly[i].y > p.y) != (poly[j].y > p.y) &&
        p.x < (poly[j].x - poly[i].x) * (p.y - poly[i].y) / (poly[j].y - poly[i].y) + poly[i].x)
      in = !in;
  return in;
}

// One sample of the picture, in the 48 x 48 view the mark is designed in.
Rgba sample(Pt p) {
  // The curves are built on the first call and kept, since one pixel alone calls sample sixteen
  // times.
  static const std::vector<Pt> left_eye =
      cubic({14, 23.5}, {14.7, 24.5}, {15.9, 24.5}, {16.6, 23.5});
  static const std::vector<Pt> right_eye =
      cubic({27.4, 23.5}, {28.1, 24.4}, {29.3, 24.4}, {30, 23.5});
  static const std::vector<Pt> mouth =
      cubic({19.5, 29.5}, {20.5, 30.9}, {23.5, 30.9}, {24.5, 29.3});
  static const std::vector<Pt> star = {{40, 6},     {41, 8.5},  {43.5, 8.8}, {41.5, 10.5},
                                       {42, 13},    {40, 11.7}, {38, 13},    {38.5, 10.5},
                                       {36.5, 8.8}, {39, 8.5}};
  const Rgba ink = rgb(0x2B2342);
  Rgba px{0, 0, 0, 0};

  // Body: a cream ellipse with a soft radial gradient and a thin outline.
  double body = ellipse_value(p, {22, 26}, 18, 16.5);
  if (body <= 1.0) {
    // The gradient has radii 23.4 and 21.45 around (22, 19.4). At the foot of the body, (22,
    // 42.5), the value is about 1.08, which mix clamps to the outer colour.
    double gx = (p.x - 22) / (0.65 * 36), gy = (p.y - 19.4) / (0.65 * 33);
    over(px, mix(rgb(0xFFFCF8), rgb(0xF0E5D2), std::sqrt(gx * gx + gy * gy)));
    if (body > 1.0 - 1.2 / 17.0)
      over(px, rgb(0xE5DAC4));
    double shine = ellipse_value(p, {17, 17}, 9, 5);
    if (shine <= 1.0)
      over(px, rgb(0xFFFFFF, 0.95 * (1 - shine)));
  }
  if (ellipse_value(p, {12, 28}, 2.5, 1.6) <= 1.0 || ellipse_value(p, {32, 28}, 2.8, 1.7) <= 1.0)
    over(px, rgb(0xFFAE8C, 0.5));
  // Cheap bounds first: most samples are nowhere near the strokes or the star.
  if (p.x > 12.5 && p.x < 31.5 && p.y > 22 && p.y < 32 &&
      (polyline_distance(p, left_eye) <= 1.1 || polyline_distance(p, right_eye) <= 1.05 ||
       polyline_distance(p, mouth) <= 0.8))
    over(px, ink);
  // The glow reaches left to 34.5 and down to 15.0, and the star with its outline lies inside
  // that, so returning here drops nothing.
  if (p.x < 34 || p.y > 15.5)
    return px;

  // The star over its glow.
  double gdx = p.x - 40, gdy = p.y - 9.5;
  if (gdx * gdx + gdy * gdy <= 5.5 * 5.5)
    over(px, rgb(0xFFD66B, 0.2));
  double edge = 1e9;
  for (size_t i = 0; i < star.size(); ++i)
    edge = std::min(edge, segment_distance(p, star[i], star[(i + 1) % star.size()]));
  if (inside_polygon(p, star)) {
    // The star's box is 7 by 7 from (36.5, 6), hence 14: its centre (40, 9.5) gives 0.5.
    double t = ((p.x - 36.5) + (p.y - 6)) / 14.0; // top-left to bottom-right
    over(px, mix(rgb(0xFFD66B), rgb(0xFF8C5A), t));
  }
  if (edge <= 0.4)
    over(px, rgb(0xD24A2C));
  return px;
}

} // namespace

std::vector<uint8_t> draw_app_icon(int size) {
  // Small sizes would lose the star; the view is cropped to the mark's own extent.
  constexpr double left = 3.0, top = 3.0, extent = 42.0;
  constexpr int ss = 4;
  std::vector<uint8_t> out(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx) {
          // Samples sit at the centres of a 4 x 4 grid: at size 16 the first is at 3 + 0.125 * 42
          // / 16, about 3.33.
          Pt p{left + (x + (sx + 0.5) / ss) * extent / size,
               top + (y + (sy + 0.5) / ss) * extent / size};
          Rgba s = sample(p);
          // Colours are weighted by alpha so that empty samples do not darken an edge: eight
          // opaque cream samples and eight empty ones give cream at alpha 0.5, stored as 128.
          r += s.r * s.a;
          g += s.g * s.a;
          b += s.b * s.a;
          a += s.a;
        }
      size_t i = (static_cast<size_t>(y) * size + x) * 4;
      auto byte = [](double v) {
        return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      out[i + 0] = a > 0 ? byte(r / a) : 0;
      out[i + 1] = a > 0 ? byte(g / a) : 0;
      out[i + 2] = a > 0 ? byte(b / a) : 0;
      out[i + 3] = byte(a / (ss * ss));
    }
  return out;
}

} // namespace pebblix::app
