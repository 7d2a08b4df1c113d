#pragma once
// Small builders and pixel readers shared by the rendering tests.

#include "engine/render/render_mesh.h"
#include "engine/render/renderer.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kestrel::test {

using Pixel = std::array<std::uint8_t, 4>;

inline RenderShape solid_shape(std::initializer_list<Vec2> points, std::vector<std::uint32_t> indices, Color color) {
  RenderShape shape;
  for (const Vec2& p : points) shape.vertices.push_back({p, color, {}});
  shape.indices = std::move(indices);
  shape.color = color;
  return shape;
}

// Two triangles covering the rectangle (x0, y0)–(x1, y1).
inline RenderShape solid_rect(float x0, float y0, float x1, float y1, Color color) {
  return solid_shape({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, {0, 1, 2, 0, 2, 3}, color);
}

// The rectangle (x0, y0)–(x1, y1) showing the whole of `texture`.
inline RenderShape textured_rect(float x0, float y0, float x1, float y1, ShapeTexture texture) {
  RenderShape shape = quad_mesh({{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}, {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, {});
  shape.texture = std::move(texture);
  return shape;
}

inline Pixel pixel_at(const RenderedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::size_t o = (static_cast<std::size_t>(y) * frame.width + x) * 4;
  return {frame.rgba[o], frame.rgba[o + 1], frame.rgba[o + 2], frame.rgba[o + 3]};
}

inline std::uint32_t word(const Pixel& p) { return background_word(p[0], p[1], p[2], p[3]); }

}  // namespace kestrel::test
