// Font faces through FreeType. Glyphs are loaded unscaled and unhinted, their outlines scaled
// and placed by us, so a glyph drawn at a fractional position is shaded for that position.

#include "platform/fonts.h"

#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_BBOX_H
#include FT_OUTLINE_H

#include <cmath>

namespace kestrel::platform {
namespace {

std::string ft_error_text(FT_Error error) {
  const char* text = FT_Error_String(error);
  return text ? std::string(text) : fmt::format("FreeType error {}", error);
}

constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

}  // namespace

struct Font::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::vector<std::uint8_t> bytes;  // the face reads from these while it lives

  ~Impl() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }

  // Loads the glyph and moves its outline to pixel units (26.6, y up as FreeType wants it),
  // origin at (x, y) in our y-down coordinates. Null when the glyph has no outline.
  FT_Outline* placed_outline(std::uint32_t glyph, float scale, float x, float y) const {
    if (FT_Load_Glyph(face, glyph, kLoadFlags) != 0) return nullptr;
    FT_GlyphSlot slot = face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points <= 0) return nullptr;
    FT_Outline* outline = &slot->outline;
    for (int i = 0; i < outline->n_points; ++i) {
      FT_Vector& p = outline->points[i];
      p.x = std::lround((x + static_cast<double>(p.x) * scale) * 64.0);
      p.y = std::lround((static_cast<double>(p.y) * scale - y) * 64.0);
    }
    return outline;
  }
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::~Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;

std::expected<Font, std::string> Font::parse(std::vector<std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  if (FT_Error e = FT_Init_FreeType(&impl->library)) return std::unexpected(ft_error_text(e));
  if (FT_Error e = FT_New_Memory_Face(impl->library, impl->bytes.data(), static_cast<FT_Long>(impl->bytes.size()), 0,
                                      &impl->face)) {
    return std::unexpected(ft_error_text(e));
  }
  if (!FT_IS_SCALABLE(impl->face)) return std::unexpected(std::string("Font has no outlines"));
  // Unicode character map when the face has one (FreeType picks it by default for most fonts).
  FT_Select_Charmap(impl->face, FT_ENCODING_UNICODE);
  return Font(std::move(impl));
}

std::uint32_t Font::glyph_index(char32_t c) const { return FT_Get_Char_Index(impl_->face, c); }

std::int32_t Font::ascender() const { return impl_->face->ascender; }
std::int32_t Font::descender() const { return impl_->face->descender; }
std::int32_t Font::units_per_em() const { return impl_->face->units_per_EM; }

float Font::advance(std::uint32_t glyph) const {
  FT_Fixed advance = 0;
  if (FT_Get_Advance(impl_->face, glyph, kLoadFlags, &advance) != 0) return 0.0f;
  return static_cast<float>(advance);
}

float Font::kerning(std::uint32_t left, std::uint32_t right) const {
  if (!FT_HAS_KERNING(impl_->face)) return 0.0f;
  FT_Vector delta{};
  if (FT_Get_Kerning(impl_->face, left, right, FT_KERNING_UNSCALED, &delta) != 0) return 0.0f;
  return static_cast<float>(delta.x);
}

namespace {

PixelBounds bounds_of(FT_Outline* outline) {
  FT_BBox box{};
  FT_Outline_Get_BBox(outline, &box);
  // FreeType's y grows upward; ours downward.
  return {
      static_cast<std::int32_t>(std::floor(box.xMin / 64.0)), static_cast<std::int32_t>(std::floor(-box.yMax / 64.0)),
      static_cast<std::int32_t>(std::ceil(box.xMax / 64.0)), static_cast<std::int32_t>(std::ceil(-box.yMin / 64.0))};
}

}  // namespace

std::optional<PixelBounds> Font::pixel_bounds(std::uint32_t glyph, float scale, float x, float y) const {
  FT_Outline* outline = impl_->placed_outline(glyph, scale, x, y);
  if (!outline) return std::nullopt;
  return bounds_of(outline);
}

std::optional<GlyphCoverage> Font::rasterize(std::uint32_t glyph, float scale, float x, float y) const {
  FT_Outline* outline = impl_->placed_outline(glyph, scale, x, y);
  if (!outline) return std::nullopt;
  GlyphCoverage out{bounds_of(outline), {}};
  const std::int32_t w = out.bounds.width(), h = out.bounds.height();
  if (w <= 0 || h <= 0) return out;
  out.values.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  // Bitmap-local coordinates: left edge at x = 0, top edge at y = h (rows stored top down).
  FT_Outline_Translate(outline, -static_cast<FT_Pos>(out.bounds.min_x) * 64,
                       static_cast<FT_Pos>(out.bounds.max_y) * 64);
  FT_Bitmap bitmap{};
  bitmap.rows = static_cast<unsigned>(h);
  bitmap.width = static_cast<unsigned>(w);
  bitmap.pitch = w;
  bitmap.buffer = out.values.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  if (FT_Outline_Get_Bitmap(impl_->library, outline, &bitmap) != 0) out.values.assign(out.values.size(), 0);
  return out;
}

namespace {

// Collects FreeType's outline walk into contours. Conic segments are our quadratic segments;
// a cubic one is split at its middle and each half replaced by the quadratic through its ends
// whose control point is the mean of the two that the half's tangents give.
struct OutlineWalk {
  std::vector<OutlineContour> contours;
  OutlinePoint pen;

  static OutlinePoint point(const FT_Vector* v) { return {static_cast<double>(v->x), static_cast<double>(v->y)}; }
  static OutlineWalk& of(void* user) { return *static_cast<OutlineWalk*>(user); }

  static int move_to(const FT_Vector* to, void* user) {
    OutlineWalk& w = of(user);
    w.pen = point(to);
    w.contours.push_back({w.pen, {}});
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    OutlineWalk& w = of(user);
    if (w.contours.empty()) return 1;
    w.pen = point(to);
    w.contours.back().segments.push_back({false, {}, w.pen});
    return 0;
  }
  static int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
    OutlineWalk& w = of(user);
    if (w.contours.empty()) return 1;
    w.pen = point(to);
    w.contours.back().segments.push_back({true, point(control), w.pen});
    return 0;
  }
  static int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    OutlineWalk& w = of(user);
    if (w.contours.empty()) return 1;
    const OutlinePoint p0 = w.pen, p1 = point(c1), p2 = point(c2), p3 = point(to);
    const auto mid = [](OutlinePoint a, OutlinePoint b) { return OutlinePoint{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
    const OutlinePoint a = mid(p0, p1), b = mid(p1, p2), c = mid(p2, p3), d = mid(a, b), e = mid(b, c), m = mid(d, e);
    // A half with ends q0, q3 and controls q1, q2: control (3 (q1 + q2) − q0 − q3) / 4.
    const auto control = [](OutlinePoint q0, OutlinePoint q1, OutlinePoint q2, OutlinePoint q3) {
      return OutlinePoint{(3 * (q1.x + q2.x) - q0.x - q3.x) / 4, (3 * (q1.y + q2.y) - q0.y - q3.y) / 4};
    };
    w.contours.back().segments.push_back({true, control(p0, a, d, m), m});
    w.contours.back().segments.push_back({true, control(m, e, c, p3), p3});
    w.pen = p3;
    return 0;
  }
};

}  // namespace

std::vector<OutlineContour> Font::outline(std::uint32_t glyph) const {
  if (FT_Load_Glyph(impl_->face, glyph, kLoadFlags) != 0) return {};
  FT_GlyphSlot slot = impl_->face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points <= 0) return {};
  FT_Outline_Funcs funcs{};
  funcs.move_to = &OutlineWalk::move_to;
  funcs.line_to = &OutlineWalk::line_to;
  funcs.conic_to = &OutlineWalk::conic_to;
  funcs.cubic_to = &OutlineWalk::cubic_to;
  OutlineWalk walk;
  if (FT_Outline_Decompose(&slot->outline, &funcs, &walk) != 0) return {};
  return std::move(walk.contours);
}

}  // namespace kestrel::platform
