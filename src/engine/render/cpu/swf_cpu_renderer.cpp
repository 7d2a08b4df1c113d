#include "engine/render/cpu/swf_cpu_renderer.h"

#include "engine/render/cpu/mesh_outline_fill.h"
#include "engine/render/cpu/pixel_write.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kestrel {

namespace {

// A triangle corner in 64-bit floats; u, v are read only for textured meshes.
struct Corner {
  double x = 0.0;
  double y = 0.0;
  double u = 0.0;
  double v = 0.0;
};

// The triangle's corners ordered by y: top, middle, bottom.
struct Triangle {
  Corner t, m, b;
};

using cpu_raster::put_pixel;

// The triangle walk is kept while its row visits stay within this many times the image's pixels
// (plus the slack, for small images): an ordinary mesh's triangles barely overlap, so its walk
// visits at most about one row per pixel it covers.
constexpr std::uint64_t kOutlineFillFactor = 4;
constexpr std::uint64_t kOutlineFillSlack = 64 * 1024;
using cpu_raster::unit_to_byte;

// Loads the triangle of indices[i..i+2]; false when an index is out of range or a position is
// not finite (such a triangle has no sensible coverage and is skipped).
bool load_triangle(const RenderShape& shape, std::size_t i, bool with_uv, Triangle& out) {
  std::array<Corner, 3> c;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::uint32_t index = shape.indices[i + k];
    if (index >= shape.vertices.size()) return false;
    const Vertex& vx = shape.vertices[index];
    if (!std::isfinite(vx.position.x) || !std::isfinite(vx.position.y)) return false;
    c[k] = {vx.position.x, vx.position.y, with_uv ? double{vx.uv.x} : 0.0, with_uv ? double{vx.uv.y} : 0.0};
  }
  std::sort(c.begin(), c.end(), [](const Corner& p, const Corner& q) { return p.y < q.y; });
  out = {c[0], c[1], c[2]};
  return true;
}

// An inclusive index range [first, last] from two doubles, limited to 0..limit − 1 in double
// before any integer conversion; false when empty.
bool index_range(double first, double last, std::uint32_t limit, std::int64_t& lo, std::int64_t& hi) {
  first = std::max(first, 0.0);
  last = std::min(last, static_cast<double>(limit) - 1.0);
  if (!(first <= last)) return false;
  lo = static_cast<std::int64_t>(first);
  hi = static_cast<std::int64_t>(last);
  return true;
}

double clamp01(double t) { return std::clamp(t, 0.0, 1.0); }

// Calls row(y, yc) for every image row the triangle covers: ceil(top) to ceil(bottom) inclusive,
// so one row past the bottom is included; yc is the row's sample line. Triangles under half a
// pixel tall draw nothing.
template <class RowFn>
void for_each_row(const Triangle& tri, std::uint32_t height, RowFn&& row) {
  if (tri.b.y - tri.t.y < 0.5) return;
  std::int64_t first = 0;
  std::int64_t last = 0;
  if (!index_range(std::ceil(tri.t.y), std::ceil(tri.b.y), height, first, last)) return;
  for (std::int64_t y = first; y <= last; ++y) row(y, static_cast<double>(y) + 0.5);
}

// A point on the edge p→q at the sample line yc, t limited to 0..1.
Corner along(const Corner& p, const Corner& q, double t) {
  return {p.x + t * (q.x - p.x), p.y + t * (q.y - p.y), p.u + t * (q.u - p.u), p.v + t * (q.v - p.v)};
}

// Byte offset of a span's pixels, after checking that its last pixel lies inside the image.
std::uint8_t* span_start(std::span<std::uint8_t> image, std::uint32_t width, std::int64_t y, std::int64_t x0,
                         std::int64_t x1) {
  const std::size_t row = static_cast<std::size_t>(y) * width;
  const std::size_t last_alpha = (row + static_cast<std::size_t>(x1)) * 4 + 3;
  if (last_alpha >= image.size()) return nullptr;
  return image.data() + (row + static_cast<std::size_t>(x0)) * 4;
}

}  // namespace

RenderedFrame background_frame(std::uint32_t width, std::uint32_t height, std::uint32_t background) {
  RenderedFrame frame;
  frame.width = width;
  frame.height = height;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::uint8_t px[4];
  for (int k = 0; k < 4; ++k) px[k] = static_cast<std::uint8_t>(background >> (8 * k));
  // A colour whose four bytes agree (opaque white, transparent black) is written as the new
  // buffer's initial value, in one pass; any other is written over the zeroed buffer.
  if (px[0] == px[1] && px[1] == px[2] && px[2] == px[3]) {
    frame.rgba.assign(pixels * 4, px[0]);
  } else {
    frame.rgba.resize(pixels * 4);
    cpu_raster::fill_pixels(frame.rgba.data(), pixels, px);
  }
  return frame;
}

void rasterize_solid_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                          const RenderShape& shape) {
  const std::uint8_t r = unit_to_byte(shape.color.r);
  const std::uint8_t g = unit_to_byte(shape.color.g);
  const std::uint8_t b = unit_to_byte(shape.color.b);
  const std::uint8_t a = unit_to_byte(shape.color.a);
  if (a == 0) return;
  // A mesh of slivers (a million thin triangles that each span the whole height) would cost its
  // row visits, far beyond the pixels it covers; such a mesh is filled from its outline.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (cpu_raster::triangle_row_visits(shape, height) > kOutlineFillFactor * pixels + kOutlineFillSlack) {
    cpu_raster::fill_mesh_outline(image, width, height, shape, r, g, b, a);
    return;
  }
  for (std::size_t i = 0; i + 3 <= shape.indices.size(); i += 3) {
    Triangle tri;
    if (!load_triangle(shape, i, false, tri)) continue;
    for_each_row(tri, height, [&](std::int64_t y, double yc) {
      const double t = clamp01((yc - tri.t.y) / (tri.b.y - tri.t.y));
      double left = tri.t.x + t * (tri.b.x - tri.t.x);
      double right = left;
      const Corner& p = tri.m.y > yc ? tri.t : tri.m;
      const Corner& q = tri.m.y > yc ? tri.m : tri.b;
      if (std::abs(q.y - p.y) < 1e-10) {
        left = std::min({left, p.x, q.x});
        right = std::max({right, p.x, q.x});
      } else {
        const double x = p.x + clamp01((yc - p.y) / (q.y - p.y)) * (q.x - p.x);
        left = std::min(left, x);
        right = std::max(right, x);
      }
      std::int64_t x0 = 0;
      std::int64_t x1 = 0;
      if (!index_range(std::floor(left), std::ceil(right), width, x0, x1)) return;
      std::uint8_t* px = span_start(image, width, y, x0, x1);
      if (px == nullptr) return;
      cpu_raster::put_span(px, static_cast<std::size_t>(x1 - x0 + 1), r, g, b, a);
    });
  }
}

void rasterize_textured_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                             const RenderShape& shape) {
  if (!shape.texture || shape.texture->width == 0 || shape.texture->height == 0) return;
  const ShapeTexture& tex = *shape.texture;
  // Texel column or row from a coordinate: u × size in single precision, limited to
  // 0..size − 1 and truncated; NaN gives 0.
  // 0..size − 1 and truncated; NaN gives 0. The final integer limit matters for sizes past 2^24,
  // where size − 1 is not representable as a float.
  const auto texel_index = [](float c, std::uint32_t size) -> std::uint64_t {
    const float v = c * static_cast<float>(size);
    if (!(v > 0.0f)) return 0;
    const float top = static_cast<float>(size - 1);
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(std::min(v, top)), size - 1);
  };
  // A repeating fill: the coordinate's fraction picks the texel, so every whole step of the
  // coordinate starts the picture again; NaN and infinities give 0.
  const auto wrapped_index = [](float c, std::uint32_t size) -> std::uint64_t {
    if (!std::isfinite(c)) return 0;
    const double f = static_cast<double>(c) - std::floor(static_cast<double>(c));
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(f * size), size - 1);
  };
  const std::span<const std::uint8_t> texels = tex.rgba();
  for (std::size_t i = 0; i + 3 <= shape.indices.size(); i += 3) {
    Triangle tri;
    if (!load_triangle(shape, i, true, tri)) continue;
    for_each_row(tri, height, [&](std::int64_t y, double yc) {
      const Corner a = along(tri.t, tri.b, clamp01((yc - tri.t.y) / (tri.b.y - tri.t.y)));
      const Corner& p = tri.m.y > yc ? tri.t : tri.m;
      const Corner& q = tri.m.y > yc ? tri.m : tri.b;
      const double tq = std::abs(q.y - p.y) <= 1e-10 ? 0.0 : clamp01((yc - p.y) / (q.y - p.y));
      const Corner c = along(p, q, tq);
      const Corner& l = c.x > a.x ? a : c;
      const Corner& r = c.x > a.x ? c : a;
      const double left = l.x;
      const double right = r.x;
      std::int64_t x0 = 0;
      std::int64_t x1 = 0;
      if (!index_range(std::floor(left), std::ceil(right), width, x0, x1)) return;
      std::uint8_t* px = span_start(image, width, y, x0, x1);
      if (px == nullptr) return;
      const double span = right - left;
      for (std::int64_t x = x0; x <= x1; ++x, px += 4) {
        const double s = span <= 1e-10 ? 0.0 : clamp01((static_cast<double>(x) + 0.5 - left) / span);
        const float u = static_cast<float>(l.u + s * (r.u - l.u));
        const float v = static_cast<float>(l.v + s * (r.v - l.v));
        const std::uint64_t texel = tex.repeat ? wrapped_index(v, tex.height) * tex.width + wrapped_index(u, tex.width)
                                               : texel_index(v, tex.height) * tex.width + texel_index(u, tex.width);
        if (texel >= texels.size() / 4) continue;  // its alpha byte lies past the end
        const std::uint8_t* t = texels.data() + texel * 4;
        put_pixel(px, t[0], t[1], t[2], t[3]);
      }
    });
  }
}

RenderedFrame CpuRenderer::render(std::uint32_t background, std::span<const RenderShape> shapes) {
  RenderedFrame frame = background_frame(width_, height_, background);
  for (const RenderShape& shape : shapes) {
    if (shape.texture) {
      rasterize_textured_mesh(frame.rgba, width_, height_, shape);
    } else {
      rasterize_solid_mesh(frame.rgba, width_, height_, shape);
    }
  }
  return frame;
}

RenderedFrame CpuRenderer::render_bitmap(std::span<const std::uint8_t> picture, std::uint32_t src_width,
                                         std::uint32_t src_height, std::uint32_t background) {
  return scale_picture(picture, src_width, src_height, background, width_, height_);
}

RenderedFrame scale_picture(std::span<const std::uint8_t> picture, std::uint32_t src_width, std::uint32_t src_height,
                            std::uint32_t background, std::uint32_t width, std::uint32_t height) {
  RenderedFrame frame = background_frame(width, height, background);
  if (width == 0 || height == 0 || src_width == 0 || src_height == 0 || picture.empty()) return frame;
  const std::uint64_t texels = picture.size() / 4;
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint64_t src_row = y * src_height / height;
    std::uint8_t* out = frame.rgba.data() + y * width * 4;
    for (std::uint64_t x = 0; x < width; ++x, out += 4) {
      const std::uint64_t src_col = x * src_width / width;
      // src_row < 2^32 and src_width ≤ 2^32 − 1, so this index cannot overflow 64 bits.
      const std::uint64_t texel = src_row * src_width + src_col;
      if (texel < texels) std::memcpy(out, picture.data() + texel * 4, 4);
    }
  }
  return frame;
}

}  // namespace kestrel
