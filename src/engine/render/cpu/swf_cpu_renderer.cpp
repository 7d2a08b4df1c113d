#include "engine/render/cpu/swf_cpu_renderer.h"

#include "engine/render/cpu/mesh_outline_fill.h"
#include "engine/render/cpu/pixel_write.h"
#include "engine/render/cpu/texel_columns.h"
#include "engine/render/cpu/texel_span.h"
#include "engine/render/scene_math.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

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

// std::ceil(d) but for the sign of a zero (−0.5 gives +0, which compares and converts as −0
// does), without the library call that the processor's baseline instruction set needs for it:
// below 2^52 in magnitude a double truncates to a 64-bit integer exactly, and the truncation is
// the ceiling, or one below it for a value above it. Larger values and NaN take std::ceil.
inline double whole_above(double d) {
  if (!(std::fabs(d) < 0x1p52)) return std::ceil(d);
  const auto t = static_cast<double>(static_cast<std::int64_t>(d));
  return t < d ? t + 1.0 : t;
}

// The pixels whose centres lie in [lo, hi) along one axis, as an inclusive index range
// [first, last] limited to 0..limit − 1 (in double, before any integer conversion); false when
// empty. Centre sampling with a half-open interval is the fill rule: of two triangles that share
// an edge, exactly one covers a pixel whose centre lies on it, so every pixel of a mesh is
// covered once (and a translucent mesh is blended once), as the GPU rasterises.
inline bool centre_range(double lo, double hi, std::uint32_t limit, std::int64_t& first, std::int64_t& last) {
  const double f = std::max(whole_above(lo - 0.5), 0.0);
  const double l = std::min(whole_above(hi - 0.5) - 1.0, static_cast<double>(limit) - 1.0);
  if (!(f <= l)) return false;
  first = static_cast<std::int64_t>(f);
  last = static_cast<std::int64_t>(l);
  return true;
}

// Where the edge from p to q (p above q) crosses the sample line yc, as a fraction of the edge.
// Both triangles of a shared edge order its ends alike and reach it through this one
// expression, so they find the same crossing to the last bit and neither leaves a gap.
double edge_t(const Corner& p, const Corner& q, double yc) { return std::clamp((yc - p.y) / (q.y - p.y), 0.0, 1.0); }

// An edge p→q (p above q) of a solid triangle as the walk steps it: its x on a sample line from
// one multiply-add with a slope divided once, where the rule (edge_t and along) divides on every
// line. The two differ by a few units in the last place of the edge's coordinates; `guard` is far
// wider than that. Only where the column a crossing starts or ends (the ceiling of x − 0.5) is
// decided does it matter, so a crossing further than the guard from a pixel centre decides the
// same column both ways, and a closer one (or one that is not finite) is left to the rule.
struct EdgeStep {
  double px = 0.0;
  double py = 0.0;
  double qy = 0.0;
  double slope = 0.0;
  double guard = 0.0;

  EdgeStep(const Corner& p, const Corner& q)
      : px(p.x),
        py(p.y),
        qy(q.y),
        slope((q.x - p.x) / (q.y - p.y)),
        guard(0x1p-40 * (std::fabs(p.x) + std::fabs(q.x - p.x) + 1.0)) {}

  // NaN for a line outside the edge's rows, where the rule holds the crossing at the edge's end.
  double x(double yc) const {
    return yc >= py && yc <= qy ? px + (yc - py) * slope : std::numeric_limits<double>::quiet_NaN();
  }
  // True when x lies within the guard of a pixel centre (k + 0.5), or is not finite: there the
  // rule decides.
  bool undecided(double x) const {
    const double d = x - 0.5;
    const double gap = whole_above(d) - d;  // in [0, 1) for a finite d; NaN otherwise
    return !(gap > guard && gap < 1.0 - guard);
  }
};

// Image rows lo..hi − 1, the part of the image one pass draws.
struct Rows {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};

// Calls row(y, yc) for every image row of `rows` whose sample line yc = y + 0.5 lies in
// [top, bottom) of the triangle; on such a line both the long edge and one short edge are crossed.
template <class RowFn>
void for_each_row(const Triangle& tri, std::uint32_t height, Rows rows, RowFn&& row) {
  std::int64_t first = 0;
  std::int64_t last = 0;
  if (!centre_range(tri.t.y, tri.b.y, height, first, last)) return;
  first = std::max(first, rows.lo);
  last = std::min(last, rows.hi - 1);
  for (std::int64_t y = first; y <= last; ++y) row(y, static_cast<double>(y) + 0.5);
}

// A point on the edge p→q at fraction t; a solid fill needs only its x (kUv false, y, u and v
// left 0).
template <bool kUv>
Corner along(const Corner& p, const Corner& q, double t) {
  if constexpr (kUv) {
    return {p.x + t * (q.x - p.x), p.y + t * (q.y - p.y), p.u + t * (q.u - p.u), p.v + t * (q.v - p.v)};
  } else {
    return {p.x + t * (q.x - p.x)};
  }
}

// The two crossings of the sample line yc (inside [T.y, B.y)): on the long edge T→B and on the
// short edge that spans yc, T→M above M, M→B from M down.
template <bool kUv>
std::pair<Corner, Corner> row_crossings(const Triangle& tri, double yc) {
  const Corner a = along<kUv>(tri.t, tri.b, edge_t(tri.t, tri.b, yc));
  const bool upper = yc < tri.m.y;
  const Corner& p = upper ? tri.t : tri.m;
  const Corner& q = upper ? tri.m : tri.b;
  const Corner c = along<kUv>(p, q, edge_t(p, q, yc));
  return c.x < a.x ? std::pair{c, a} : std::pair{a, c};
}

// Byte offset of a span's pixels, after checking that its last pixel lies inside the image.
std::uint8_t* span_start(std::span<std::uint8_t> image, std::uint32_t width, std::int64_t y, std::int64_t x0,
                         std::int64_t x1) {
  const std::size_t row = static_cast<std::size_t>(y) * width;
  const std::size_t last_alpha = (row + static_cast<std::size_t>(x1)) * 4 + 3;
  if (last_alpha >= image.size()) return nullptr;
  return image.data() + (row + static_cast<std::size_t>(x0)) * 4;
}

// A colour transform over texel bytes, one 256-entry table per channel.
struct TexelTables {
  std::array<std::uint8_t, 256> r, g, b, a;
};

TexelTables texel_tables(const swf::CxForm& t) {
  TexelTables tables;
  for (std::uint32_t v = 0; v < 256; ++v) {
    const auto c = static_cast<std::uint8_t>(v);
    tables.r[v] = transform_channel(c, t.red_mult, t.red_add);
    tables.g[v] = transform_channel(c, t.green_mult, t.green_add);
    tables.b[v] = transform_channel(c, t.blue_mult, t.blue_add);
    tables.a[v] = transform_channel(c, t.alpha_mult, t.alpha_add);
  }
  return tables;
}

// What the spans of one textured mesh read: the texture, its texels and the optional colour
// transform.
struct TexturedSpan {
  cpu_raster::TextureSize size;
  const std::uint8_t* texels = nullptr;
  std::uint64_t count = 0;  // whole texels in the bytes
  const TexelTables* tint = nullptr;
};

// One 4-byte read; an opaque texel (its alpha byte, the last in memory, 255) is stored as it is,
// any other blended. True for the opaque one.
inline bool put_texel_bytes(std::uint8_t* px, const std::uint8_t* t) {
  std::uint32_t word;
  std::memcpy(&word, t, 4);
  const bool opaque = std::endian::native == std::endian::little ? word >= 0xff00'0000u : (word & 0xffu) == 0xffu;
  if (opaque) {
    std::memcpy(px, &word, 4);
  } else {
    put_pixel(px, t[0], t[1], t[2], t[3]);
  }
  return opaque;
}

template <bool kTint>
void put_texel(std::uint8_t* px, const std::uint8_t* t, const TexelTables* tint) {
  if constexpr (kTint) {
    put_pixel(px, tint->r[t[0]], tint->g[t[1]], tint->b[t[2]], t[3] == 0 ? 0 : tint->a[t[3]]);
  } else {
    put_texel_bytes(px, t);
  }
}

// Pixels x0..x1 of one row (px at x0) from the span l..r, stepped by `stepper` where there is
// one. `kChecked`: the bytes may end before the last texel, and a texel past their end is not
// drawn.
template <bool kTint, bool kChecked>
void draw_stepped_span(std::uint8_t* px, std::int64_t x0, std::int64_t x1, const cpu_raster::SpanEnd& l,
                       const cpu_raster::SpanEnd& r, const TexturedSpan& s,
                       const std::optional<cpu_raster::TexelStepper>& stepper) {
  // Copies of the span's fields: the pixel stores may alias anything the references reach, and
  // would make the loop read the fields again after every pixel.
  const std::uint8_t* const texels = s.texels;
  const std::uint64_t count = s.count;
  const TexelTables* const tint = s.tint;
  const auto draw = [=](std::int64_t i, std::uint64_t texel) {
    if constexpr (kChecked) {
      if (texel >= count) return;  // its alpha byte lies past the end
    }
    put_texel<kTint>(px + 4 * i, texels + texel * 4, tint);
  };
  const auto rule = [&](std::int64_t i) { return cpu_raster::texel_at(s.size, l, r, x0 + i); };
  const std::int64_t n = x1 - x0 + 1;
  if (stepper) {
    stepper->walk(n, s.size.width, draw, rule);
  } else {
    for (std::int64_t i = 0; i < n; ++i) draw(i, rule(i));
  }
}

template <bool kTint, bool kChecked>
void draw_textured_span(std::uint8_t* px, std::int64_t x0, std::int64_t x1, const cpu_raster::SpanEnd& l,
                        const cpu_raster::SpanEnd& r, const TexturedSpan& s) {
  draw_stepped_span<kTint, kChecked>(px, x0, x1, l, r, s, cpu_raster::TexelStepper::make(s.size, l, r, x0, x1));
}

// n pixels from p on, each the texel of its column on a texel row; true when all were opaque
// (stored as they are). The arguments are locals, out of reach of the pixel stores.
bool gather_columns(std::uint8_t* p, const std::uint32_t* columns, std::int64_t n, const std::uint8_t* row) {
  bool stored = true;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!put_texel_bytes(p + 4 * i, row + std::size_t{columns[i]} * 4)) stored = false;
  }
  return stored;
}

// What a triangle's walk knows of the row it drew last from a column table: its pixels x0..x1,
// except the table's undecided columns, are the texels of the table's columns on one texel row,
// each stored as it is (no blending). The next row may copy them where it samples the same texels.
struct TableRow {
  std::uint64_t table = 0;  // the table's number; 0 for none
  std::int64_t y = -1;
  std::int64_t x0 = 0;
  std::int64_t x1 = -1;
  std::uint64_t row = 0;
  bool stored = false;  // false when a pixel was blended, and the row is not copied
};

// Pixels x0..x1 of image row y (px at x0) of an upright span whose column table is `table`. Each
// pixel gets the texel the stepped walk would give it: the table's column, or for one of its
// undecided columns the span's own decision (its steps, or the rule where they cannot decide).
// Where the row above was drawn from the same table on the same texel row, its pixels are copied;
// they are those texels, stored as they are. `stride` is the image row's length in bytes.
template <class Rule>
TableRow draw_upright_span(std::uint8_t* px, std::size_t stride, std::int64_t y, std::int64_t x0, std::int64_t x1,
                           const cpu_raster::TexelStepper::Upright& s, const cpu_raster::TexelColumns& table,
                           std::uint64_t id, const TableRow& above, const std::uint8_t* texels, Rule& rule) {
  const std::uint32_t* const columns = table.columns();
  const std::uint8_t* const row = texels + s.row * 4;
  const bool copy = above.table == id && above.y == y - 1 && above.stored && above.row == s.row;
  const std::int64_t c0 = copy ? std::max(x0, above.x0) : x1 + 1;
  const std::int64_t c1 = copy ? std::min(x1, above.x1) : x1;
  bool stored = true;
  const auto gather = [&](std::int64_t a, std::int64_t b) {
    if (!gather_columns(px + 4 * (a - x0), columns + a, b - a, row)) stored = false;
  };
  // Image columns [a, b), none of them undecided: the part the row above holds is copied.
  const auto piece = [&](std::int64_t a, std::int64_t b) {
    const std::int64_t lo = std::clamp(c0, a, b);
    const std::int64_t hi = std::clamp(c1 + 1, lo, b);
    gather(a, lo);
    if (lo < hi) {
      std::uint8_t* to = px + 4 * (lo - x0);
      std::memcpy(to, to - stride, static_cast<std::size_t>(hi - lo) * 4);
    }
    gather(hi, b);
  };
  const std::vector<std::int64_t>& undecided = table.undecided();
  std::int64_t a = x0;
  for (auto it = std::lower_bound(undecided.begin(), undecided.end(), x0); it != undecided.end() && *it <= x1; ++it) {
    const std::int64_t x = *it;
    piece(a, x);
    const std::int64_t at = s.at(x);
    const std::uint64_t texel =
        cpu_raster::TexelStepper::near_whole(at, s.guard) ? rule(x - x0) : s.row + static_cast<std::uint64_t>(at >> 32);
    put_texel_bytes(px + 4 * (x - x0), texels + texel * 4);
    a = x + 1;
  }
  piece(a, x1 + 1);
  return {id, y, x0, x1, s.row, stored};
}

// The four bytes of a background word.
struct PixelBytes {
  std::uint8_t px[4];
  explicit PixelBytes(std::uint32_t word) {
    for (int k = 0; k < 4; ++k) px[k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
};

// Appends n pixels of one colour to the bytes. Growing the buffer by its final bytes writes each
// byte once (resizing would zero it first). A colour whose four bytes agree (opaque white,
// transparent black) is appended as one run of a byte; any other from a block of it.
void append_pixels(std::vector<std::uint8_t>& bytes, std::size_t n, const PixelBytes& colour) {
  const std::uint8_t(&px)[4] = colour.px;
  if (px[0] == px[1] && px[1] == px[2] && px[2] == px[3]) {
    bytes.insert(bytes.end(), n * 4, px[0]);
    return;
  }
  std::array<std::uint8_t, 4096> block;
  cpu_raster::fill_pixels(block.data(), block.size() / 4, px);
  for (std::size_t left = n * 4; left > 0;) {
    const std::size_t k = std::min(block.size(), left);
    bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(k));
    left -= k;
  }
}

// The solid colour of a shape as bytes.
struct SolidColour {
  std::uint8_t r, g, b, a;
  explicit SolidColour(const Color& c)
      : r(unit_to_byte(c.r)), g(unit_to_byte(c.g)), b(unit_to_byte(c.b)), a(unit_to_byte(c.a)) {}
};

// A mesh of slivers (a million thin triangles that each span the whole height) would cost its
// row visits, far beyond the pixels it covers; such a mesh is filled from its outline.
bool needs_outline_fill(const RenderShape& shape, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  return cpu_raster::triangle_row_visits(shape, height) > kOutlineFillFactor * pixels + kOutlineFillSlack;
}

// Triangles between two looks at the stop flag: a few dozen stage-sized ones take milliseconds.
constexpr std::size_t kTrianglesPerStopCheck = 64;

// True at every kTrianglesPerStopCheck-th triangle (i counts indices) once the owner's stop is set.
bool stop_at(const std::atomic<bool>* stop, std::size_t i) {
  return i % (3 * kTrianglesPerStopCheck) == 0 && stop != nullptr && stop->load(std::memory_order_relaxed);
}

// The triangle walk of a solid mesh (colour alpha > 0) over the image rows `rows`; it ends early
// once `stop` is set.
void walk_solid_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height, const RenderShape& shape,
                     const SolidColour& c, Rows rows, const std::atomic<bool>* stop = nullptr) {
  for (std::size_t i = 0; i + 3 <= shape.indices.size(); i += 3) {
    if (stop_at(stop, i)) return;
    Triangle tri;
    if (!load_triangle(shape, i, false, tri)) continue;
    const EdgeStep long_edge(tri.t, tri.b), upper(tri.t, tri.m), lower(tri.m, tri.b);
    for_each_row(tri, height, rows, [&](std::int64_t y, double yc) {
      const EdgeStep& short_edge = yc < tri.m.y ? upper : lower;
      double lx = long_edge.x(yc);
      double rx = short_edge.x(yc);
      if (long_edge.undecided(lx) || short_edge.undecided(rx)) {
        const auto [l, r] = row_crossings<false>(tri, yc);
        lx = l.x;
        rx = r.x;
      } else if (rx < lx) {
        std::swap(lx, rx);
      }
      std::int64_t x0 = 0;
      std::int64_t x1 = 0;
      if (!centre_range(lx, rx, width, x0, x1)) return;
      std::uint8_t* px = span_start(image, width, y, x0, x1);
      if (px == nullptr) return;
      cpu_raster::put_span(px, static_cast<std::size_t>(x1 - x0 + 1), c.r, c.g, c.b, c.a);
    });
  }
}

// A textured mesh over the image rows `rows`; it ends early once `stop` is set. An upright picture
// without a colour transform is drawn through the column tables.
void walk_textured_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                        const RenderShape& shape, Rows rows, cpu_raster::TexelColumnTables& tables,
                        const std::atomic<bool>* stop = nullptr) {
  if (!shape.texture || shape.texture->width == 0 || shape.texture->height == 0) return;
  const ShapeTexture& tex = *shape.texture;
  // The shape's colour transform as one table per channel, built once per mesh.
  std::optional<TexelTables> tint;
  if (shape.texel_transform != swf::CxForm{}) tint = texel_tables(shape.texel_transform);
  const std::span<const std::uint8_t> texels = tex.rgba();
  // A texture whose bytes hold every texel needs no test per pixel for texels past their end.
  const bool whole = texels.size() / 4 >= std::uint64_t{tex.width} * tex.height;
  const TexturedSpan span{
      {tex.width, tex.height, tex.repeat}, texels.data(), texels.size() / 4, tint ? &*tint : nullptr};
  // Repeat or clamp is a field of the stepper; the colour transform and the bounds test are
  // chosen here, once for the whole mesh. A plain picture (neither) goes through the column
  // tables below, or its stepper where they do not serve.
  const bool plain = !tint && whole;
  const auto draw = tint ? (whole ? &draw_textured_span<true, false> : &draw_textured_span<true, true>)
                         : &draw_textured_span<false, true>;
  const std::size_t stride = std::size_t{width} * 4;
  for (std::size_t i = 0; i + 3 <= shape.indices.size(); i += 3) {
    if (stop_at(stop, i)) return;
    Triangle tri;
    if (!load_triangle(shape, i, true, tri)) continue;
    TableRow above;
    for_each_row(tri, height, rows, [&](std::int64_t y, double yc) {
      const auto [l, r] = row_crossings<true>(tri, yc);
      std::int64_t x0 = 0;
      std::int64_t x1 = 0;
      if (!centre_range(l.x, r.x, width, x0, x1)) return;
      std::uint8_t* px = span_start(image, width, y, x0, x1);
      if (px == nullptr) return;
      const cpu_raster::SpanEnd sl{l.x, l.u, l.v};
      const cpu_raster::SpanEnd sr{r.x, r.u, r.v};
      if (!plain) return draw(px, x0, x1, sl, sr, span);
      const auto stepper = cpu_raster::TexelStepper::make(span.size, sl, sr, x0, x1);
      if (stepper) {
        if (const auto upright = stepper->upright(x0, x1 - x0 + 1, tex.width)) {
          const auto [table, id] = tables.serving(*upright, width);
          table->cover(x0, x1);
          const auto rule = [&](std::int64_t k) { return cpu_raster::texel_at(span.size, sl, sr, x0 + k); };
          above = draw_upright_span(px, stride, y, x0, x1, *upright, *table, id, above, span.texels, rule);
          return;
        }
      }
      above = {};
      draw_stepped_span<false, false>(px, x0, x1, sl, sr, span, stepper);
    });
  }
}

// The image rows a shape can touch: those whose sample lines lie between its highest and lowest
// finite vertex (its triangles lie inside that range); empty for a shape that draws nothing.
Rows shape_rows(const RenderShape& shape, std::uint32_t height) {
  if (shape.texture ? shape.texture->width == 0 || shape.texture->height == 0 : SolidColour(shape.color).a == 0) {
    return {};
  }
  double top = std::numeric_limits<double>::infinity();
  double bottom = -top;
  for (const Vertex& v : shape.vertices) {
    if (!std::isfinite(v.position.x) || !std::isfinite(v.position.y)) continue;
    top = std::min(top, double{v.position.y});
    bottom = std::max(bottom, double{v.position.y});
  }
  std::int64_t first = 0;
  std::int64_t last = 0;
  if (!(top <= bottom) || !centre_range(top, bottom, height, first, last)) return {};
  return {first, last + 1};
}

// A solid mesh over the whole image, by its triangles or, for a mesh of slivers, from its outline.
void draw_solid_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height, const RenderShape& shape,
                     const std::atomic<bool>* stop) {
  const SolidColour c(shape.color);
  if (c.a == 0) return;
  if (needs_outline_fill(shape, width, height)) {
    cpu_raster::fill_mesh_outline(image, width, height, shape, c.r, c.g, c.b, c.a);
    return;
  }
  walk_solid_mesh(image, width, height, shape, c, {0, height}, stop);
}

}  // namespace

RenderedFrame background_frame(std::uint32_t width, std::uint32_t height, std::uint32_t background) {
  RenderedFrame frame;
  frame.width = width;
  frame.height = height;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  frame.rgba.reserve(pixels * 4);
  append_pixels(frame.rgba, pixels, PixelBytes(background));
  return frame;
}

void rasterize_solid_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                          const RenderShape& shape) {
  draw_solid_mesh(image, width, height, shape, nullptr);
}

void rasterize_textured_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                             const RenderShape& shape) {
  cpu_raster::TexelColumnTables tables;
  walk_textured_mesh(image, width, height, shape, {0, height}, tables);
}

RenderedFrame CpuRenderer::render(std::uint32_t background, std::span<const RenderShape> shapes) {
  if (auto frame = render_in_bands(background, shapes)) return std::move(*frame);
  RenderedFrame frame = background_frame(width_, height_, background);
  for (const RenderShape& shape : shapes) {
    if (stopped()) break;
    if (shape.texture) {
      walk_textured_mesh(frame.rgba, width_, height_, shape, {0, height_}, texel_columns_, stop_);
    } else {
      draw_solid_mesh(frame.rgba, width_, height_, shape, stop_);
    }
  }
  return frame;
}

// The frame is drawn band by band: each band's background is appended to the buffer, and the
// shapes that reach the band are drawn over it while its bytes are still in the cache, so the
// frame goes out to memory once instead of once for the background and again for each shape
// over it. Every pixel still gets the background and then the shapes in list order, through the
// same walks, so the pixels are those of the whole-frame pass. Each band walks the triangles of
// every shape that reaches it again, so frames whose shapes would repeat too many triangle
// visits are drawn whole, as are frames with a mesh filled from its outline.
std::optional<RenderedFrame> CpuRenderer::render_in_bands(std::uint32_t background,
                                                          std::span<const RenderShape> shapes) {
  if (width_ == 0 || height_ == 0) return std::nullopt;
  const std::int64_t band = std::max<std::int64_t>(kBandBytes / (std::int64_t{width_} * 4), 1);
  shape_rows_.clear();
  std::uint64_t repeated = 0;
  for (const RenderShape& shape : shapes) {
    const Rows rows = shape_rows(shape, height_);
    if (rows.lo < rows.hi) {
      if (!shape.texture && needs_outline_fill(shape, width_, height_)) return std::nullopt;
      const std::uint64_t bands = static_cast<std::uint64_t>((rows.hi - 1) / band - rows.lo / band);
      repeated += bands * (shape.indices.size() / 3);
      if (repeated > kRepeatedTriangleVisits) return std::nullopt;
    }
    shape_rows_.push_back({rows.lo, rows.hi});
  }
  RenderedFrame frame;
  frame.width = width_;
  frame.height = height_;
  frame.rgba.reserve(std::size_t{width_} * height_ * 4);
  const PixelBytes colour(background);
  for (std::int64_t lo = 0; lo < height_; lo += band) {
    const std::int64_t hi = std::min<std::int64_t>(lo + band, height_);
    append_pixels(frame.rgba, static_cast<std::size_t>(hi - lo) * width_, colour);
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      const Rows rows{std::max(lo, shape_rows_[k].first), std::min(hi, shape_rows_[k].second)};
      if (rows.lo >= rows.hi) continue;
      if (stopped()) return frame;
      if (shapes[k].texture) {
        walk_textured_mesh(frame.rgba, width_, height_, shapes[k], rows, texel_columns_, stop_);
      } else {
        walk_solid_mesh(frame.rgba, width_, height_, shapes[k], SolidColour(shapes[k].color), rows, stop_);
      }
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
