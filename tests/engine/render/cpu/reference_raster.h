#pragma once
// The CPU renderer's triangle walks as slow references: every triangle over every row it spans,
// straight from the rule (a pixel is covered when its centre lies in the triangle, left and top
// edges inside), and for a textured mesh every pixel's texel computed on its own. The renderer
// must match them bit for bit on ordinary meshes.

#include "engine/render/cpu/pixel_write.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/scene_math.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kestrel::test {

// A point of the walk: position and texture coordinates in double.
struct ReferencePoint {
  double x, y, u, v;
};

// Calls pixel(px, l, r, x) for every pixel a mesh's triangles cover, triangle by triangle and row
// by row, where l and r are the ends of the pixel's row inside its triangle (left, right).
template <class PixelFn>
void reference_walk(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height, const RenderShape& shape,
                    PixelFn&& pixel) {
  using P = ReferencePoint;
  for (std::size_t i = 0; i + 3 <= shape.indices.size(); i += 3) {
    std::array<P, 3> c;
    bool ok = true;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t index = shape.indices[i + k];
      if (index >= shape.vertices.size()) {
        ok = false;
        break;
      }
      const Vertex& vx = shape.vertices[index];
      if (!std::isfinite(vx.position.x) || !std::isfinite(vx.position.y)) ok = false;
      c[k] = {vx.position.x, vx.position.y, vx.uv.x, vx.uv.y};
    }
    if (!ok) continue;
    std::sort(c.begin(), c.end(), [](const P& p, const P& q) { return p.y < q.y; });
    const P t = c[0], m = c[1], bt = c[2];
    const double first = std::max(std::ceil(t.y - 0.5), 0.0);
    const double last = std::min(std::ceil(bt.y - 0.5) - 1.0, static_cast<double>(height) - 1.0);
    if (!(first <= last)) continue;
    // The edge p→q (p above q) at the sample line, one expression for every triangle.
    const auto along = [](const P& p, const P& q, double yc) {
      const double f = std::clamp((yc - p.y) / (q.y - p.y), 0.0, 1.0);
      return P{p.x + f * (q.x - p.x), p.y + f * (q.y - p.y), p.u + f * (q.u - p.u), p.v + f * (q.v - p.v)};
    };
    for (auto y = static_cast<std::int64_t>(first); y <= static_cast<std::int64_t>(last); ++y) {
      const double yc = static_cast<double>(y) + 0.5;
      const P a = along(t, bt, yc);
      const P s = yc < m.y ? along(t, m, yc) : along(m, bt, yc);
      const P l = s.x < a.x ? s : a;
      const P r = s.x < a.x ? a : s;
      const double x0 = std::max(std::ceil(l.x - 0.5), 0.0);
      const double x1 = std::min(std::ceil(r.x - 0.5) - 1.0, static_cast<double>(width) - 1.0);
      if (!(x0 <= x1)) continue;
      const std::size_t row = static_cast<std::size_t>(y) * width;
      if ((row + static_cast<std::size_t>(x1)) * 4 + 3 >= image.size()) continue;
      for (auto x = static_cast<std::int64_t>(x0); x <= static_cast<std::int64_t>(x1); ++x) {
        pixel(image.data() + (row + static_cast<std::size_t>(x)) * 4, l, r, x);
      }
    }
  }
}

inline void reference_solid_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                                 const RenderShape& shape) {
  const std::uint8_t r = cpu_raster::unit_to_byte(shape.color.r);
  const std::uint8_t g = cpu_raster::unit_to_byte(shape.color.g);
  const std::uint8_t b = cpu_raster::unit_to_byte(shape.color.b);
  const std::uint8_t a = cpu_raster::unit_to_byte(shape.color.a);
  if (a == 0) return;
  reference_walk(image, width, height, shape,
                 [&](std::uint8_t* px, const ReferencePoint&, const ReferencePoint&, std::int64_t) {
                   cpu_raster::put_pixel(px, r, g, b, a);
                 });
}

// A textured mesh by the rule, pixel by pixel: at each pixel centre the texture coordinates are
// interpolated in double (down the triangle's edges, then along the row), narrowed to float,
// scaled by the texture's size and truncated, held at the edge texel or wrapped.
inline void reference_textured_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                                    const RenderShape& shape) {
  if (!shape.texture || shape.texture->width == 0 || shape.texture->height == 0) return;
  const ShapeTexture& tex = *shape.texture;
  const std::span<const std::uint8_t> texels = tex.rgba();
  const auto clamped = [](float c, std::uint32_t size) -> std::uint64_t {
    const float v = c * static_cast<float>(size);
    if (!(v > 0.0f)) return 0;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(std::min(v, static_cast<float>(size - 1))), size - 1);
  };
  const auto wrapped = [](float c, std::uint32_t size) -> std::uint64_t {
    if (!std::isfinite(c)) return 0;
    const double f = static_cast<double>(c) - std::floor(static_cast<double>(c));
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(f * size), size - 1);
  };
  const swf::CxForm& cx = shape.texel_transform;
  const bool tinted = cx != swf::CxForm{};
  reference_walk(image, width, height, shape,
                 [&](std::uint8_t* px, const ReferencePoint& l, const ReferencePoint& r, std::int64_t x) {
                   const double f = std::clamp((static_cast<double>(x) + 0.5 - l.x) / (r.x - l.x), 0.0, 1.0);
                   const auto u = static_cast<float>(l.u + f * (r.u - l.u));
                   const auto v = static_cast<float>(l.v + f * (r.v - l.v));
                   const std::uint64_t texel = tex.repeat ? wrapped(v, tex.height) * tex.width + wrapped(u, tex.width)
                                                          : clamped(v, tex.height) * tex.width + clamped(u, tex.width);
                   if (texel >= texels.size() / 4) return;
                   const std::uint8_t* t = texels.data() + texel * 4;
                   if (tinted) {
                     cpu_raster::put_pixel(px, transform_channel(t[0], cx.red_mult, cx.red_add),
                                           transform_channel(t[1], cx.green_mult, cx.green_add),
                                           transform_channel(t[2], cx.blue_mult, cx.blue_add),
                                           t[3] == 0 ? 0 : transform_channel(t[3], cx.alpha_mult, cx.alpha_add));
                   } else {
                     cpu_raster::put_pixel(px, t[0], t[1], t[2], t[3]);
                   }
                 });
}

// A whole frame the way CpuRenderer::render draws it, every mesh by the reference walks.
inline RenderedFrame reference_render(std::uint32_t width, std::uint32_t height, std::uint32_t background,
                                      std::span<const RenderShape> shapes) {
  RenderedFrame frame = background_frame(width, height, background);
  for (const RenderShape& shape : shapes) {
    if (shape.texture) {
      reference_textured_mesh(frame.rgba, width, height, shape);
    } else {
      reference_solid_mesh(frame.rgba, width, height, shape);
    }
  }
  return frame;
}

}  // namespace kestrel::test
