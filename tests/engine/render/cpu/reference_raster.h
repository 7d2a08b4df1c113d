#pragma once
// The CPU renderer's solid-mesh triangle walk as a slow reference: every triangle over every row
// it spans, straight from the rule (a pixel is covered when its centre lies in the triangle, left
// and top edges inside). The renderer must match it bit for bit on ordinary meshes.

#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/cpu/pixel_write.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kestrel::test {

inline void reference_solid_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                                 const RenderShape& shape) {
  const std::uint8_t r = cpu_raster::unit_to_byte(shape.color.r);
  const std::uint8_t g = cpu_raster::unit_to_byte(shape.color.g);
  const std::uint8_t b = cpu_raster::unit_to_byte(shape.color.b);
  const std::uint8_t a = cpu_raster::unit_to_byte(shape.color.a);
  if (a == 0) return;
  struct P {
    double x, y;
  };
  for (std::size_t i = 0; i + 3 <= shape.indices.size(); i += 3) {
    std::array<P, 3> c;
    bool ok = true;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t index = shape.indices[i + k];
      if (index >= shape.vertices.size()) {
        ok = false;
        break;
      }
      const Vec2 p = shape.vertices[index].position;
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) ok = false;
      c[k] = {p.x, p.y};
    }
    if (!ok) continue;
    std::sort(c.begin(), c.end(), [](const P& p, const P& q) { return p.y < q.y; });
    const P t = c[0], m = c[1], bt = c[2];
    const double first = std::max(std::ceil(t.y - 0.5), 0.0);
    const double last = std::min(std::ceil(bt.y - 0.5) - 1.0, static_cast<double>(height) - 1.0);
    if (!(first <= last)) continue;
    // The edge p→q (p above q) at the sample line, one expression for every triangle.
    const auto edge_x = [](const P& p, const P& q, double yc) {
      return p.x + std::clamp((yc - p.y) / (q.y - p.y), 0.0, 1.0) * (q.x - p.x);
    };
    for (auto y = static_cast<std::int64_t>(first); y <= static_cast<std::int64_t>(last); ++y) {
      const double yc = static_cast<double>(y) + 0.5;
      const double long_x = edge_x(t, bt, yc);
      const double short_x = yc < m.y ? edge_x(t, m, yc) : edge_x(m, bt, yc);
      const double left = std::min(long_x, short_x), right = std::max(long_x, short_x);
      const double x0 = std::max(std::ceil(left - 0.5), 0.0);
      const double x1 = std::min(std::ceil(right - 0.5) - 1.0, static_cast<double>(width) - 1.0);
      if (!(x0 <= x1)) continue;
      const std::size_t row = static_cast<std::size_t>(y) * width;
      if ((row + static_cast<std::size_t>(x1)) * 4 + 3 >= image.size()) continue;
      for (auto x = static_cast<std::int64_t>(x0); x <= static_cast<std::int64_t>(x1); ++x) {
        cpu_raster::put_pixel(image.data() + (row + static_cast<std::size_t>(x)) * 4, r, g, b, a);
      }
    }
  }
}

// A whole frame the way CpuRenderer::render draws it, solid meshes by the reference walk.
inline RenderedFrame reference_render(std::uint32_t width, std::uint32_t height, std::uint32_t background,
                                      std::span<const RenderShape> shapes) {
  RenderedFrame frame = background_frame(width, height, background);
  for (const RenderShape& shape : shapes) {
    if (shape.texture) {
      rasterize_textured_mesh(frame.rgba, width, height, shape);
    } else {
      reference_solid_mesh(frame.rgba, width, height, shape);
    }
  }
  return frame;
}

}  // namespace kestrel::test
