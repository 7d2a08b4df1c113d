#pragma once
// Shape records for tessellator tests, in twips.

#include "swf/shape.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace kestrel::test {

inline swf::ShapeRecord move_to(std::int32_t x, std::int32_t y) {
  swf::StyleChange sc;
  sc.move_to = swf::Point{x, y};
  return sc;
}
inline swf::ShapeRecord style_change() { return swf::StyleChange{}; }
inline swf::ShapeRecord line(std::int32_t dx, std::int32_t dy) { return swf::StraightEdge{dx, dy}; }
inline swf::ShapeRecord curve(std::int32_t cdx, std::int32_t cdy, std::int32_t adx, std::int32_t ady) {
  return swf::CurvedEdge{cdx, cdy, adx, ady};
}

// A closed square of four edges with its top-left corner at (x, y), side s.
inline std::vector<swf::ShapeRecord> square_records(std::int32_t x, std::int32_t y, std::int32_t s) {
  return {move_to(x, y), line(s, 0), line(0, s), line(-s, 0), line(0, -s)};
}

// A circle of eight quadratic edges: anchors on the circle every 45 degrees (starting on the
// x axis), control points on the tangents between them. All in twips, rounded to whole twips.
inline std::vector<swf::ShapeRecord> circle_records(double cx, double cy, double r) {
  const auto at = [&](double angle, double radius) {
    return swf::Point{static_cast<std::int32_t>(std::lround(cx + radius * std::cos(angle))),
                      static_cast<std::int32_t>(std::lround(cy + radius * std::sin(angle)))};
  };
  const double step = std::numbers::pi / 4;
  const double control_radius = r / std::cos(step / 2);
  std::vector<swf::ShapeRecord> records;
  swf::Point pen = at(0, r);
  records.push_back(move_to(pen.x, pen.y));
  for (int k = 0; k < 8; ++k) {
    const swf::Point control = at((k + 0.5) * step, control_radius);
    const swf::Point anchor = k == 7 ? at(0, r) : at((k + 1) * step, r);
    records.push_back(curve(control.x - pen.x, control.y - pen.y, anchor.x - control.x, anchor.y - control.y));
    pen = anchor;
  }
  return records;
}

// A five-pointed star as one self-crossing outline of five edges.
inline std::vector<swf::ShapeRecord> star_records(double cx, double cy, double r) {
  std::vector<swf::ShapeRecord> records;
  swf::Point pen{};
  for (int i = 0; i <= 5; ++i) {
    const double angle = -std::numbers::pi / 2 + (i % 5) * 4 * std::numbers::pi / 5;
    const swf::Point p{static_cast<std::int32_t>(std::lround(cx + r * std::cos(angle))),
                       static_cast<std::int32_t>(std::lround(cy + r * std::sin(angle)))};
    if (i == 0) {
      records.push_back(move_to(p.x, p.y));
    } else {
      records.push_back(line(p.x - pen.x, p.y - pen.y));
    }
    pen = p;
  }
  return records;
}

}  // namespace kestrel::test
