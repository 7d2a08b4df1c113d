// Shape records and the shape tags: FILLSTYLE, LINESTYLE(2), GRADIENT, SHAPERECORD,
// SHAPE(WITHSTYLE), the morph styles, DefineShape 1–4 and DefineMorphShape 1–2.

#include "swf/parse.h"
#include "swf/swf.h"

#include <fmt/format.h>

namespace kestrel::swf {

bool is_gradient(FillType t) {
  return t == FillType::LinearGradient || t == FillType::RadialGradient || t == FillType::FocalGradient;
}

bool is_bitmap(FillType t) {
  return t == FillType::RepeatingBitmap || t == FillType::ClippedBitmap || t == FillType::NonSmoothedRepeatingBitmap ||
         t == FillType::NonSmoothedClippedBitmap;
}

}  // namespace kestrel::swf

namespace kestrel::swf::detail {

namespace {

bool valid_fill_type(std::uint8_t t) {
  const auto type = static_cast<FillType>(t);
  return type == FillType::Solid || is_gradient(type) || is_bitmap(type);
}

// GRADIENT / FOCALGRADIENT: SpreadMode UB[2], InterpolationMode UB[2], NumGradients UB[4],
// GRADRECORD[n] (Ratio UI8, colour RGB or RGBA), [FocalPoint FIXED8].
Gradient read_gradient(Reader& r, int shape_version, bool focal) {
  Gradient g;
  g.spread_mode = static_cast<std::uint8_t>(r.read_ubits(2));
  g.interpolation_mode = static_cast<std::uint8_t>(r.read_ubits(2));
  unsigned n = r.read_ubits(4);
  g.records.reserve(n);
  for (unsigned i = 0; i < n && r.ok(); ++i) {
    GradientRecord rec;
    rec.ratio = r.read_u8();
    rec.color = shape_version >= 3 ? read_rgba(r) : read_rgb(r);
    g.records.push_back(rec);
  }
  if (focal) g.focal_point = r.read_i16();
  return g;
}

// A style array count: UI8, and for 0xFF in DefineShape2 and later a UI16 that follows.
std::size_t read_style_count(Reader& r, int shape_version) {
  std::size_t n = r.read_u8();
  if (n == 0xFF && shape_version >= 2) n = r.read_u16();
  return n;
}

// LINESTYLE2 flag bits: StartCapStyle UB[2], JoinStyle UB[2], HasFillFlag, NoHScaleFlag,
// NoVScaleFlag, PixelHintingFlag UB[1], Reserved UB[5], NoClose UB[1], EndCapStyle UB[2].
void read_line_style2_flags(Reader& r, StrokeStyle& s) {
  s.is_line_style2 = true;
  s.start_cap = static_cast<std::uint8_t>(r.read_ubits(2));
  s.join = static_cast<std::uint8_t>(r.read_ubits(2));
  s.has_fill = r.read_flag();
  s.no_hscale = r.read_flag();
  s.no_vscale = r.read_flag();
  s.pixel_hinting = r.read_flag();
  r.read_ubits(5);
  s.no_close = r.read_flag();
  s.end_cap = static_cast<std::uint8_t>(r.read_ubits(2));
  if (s.start_cap > 2 || s.end_cap > 2)
    r.fail(fmt::format("cap style {} does not exist", std::max(s.start_cap, s.end_cap)));
  if (s.join > 2) r.fail(fmt::format("join style {} does not exist", s.join));
  if (s.join == 2) s.miter_limit = r.read_u16();
}

// The shape records that follow NumFillBits UB[4] and NumLineBits UB[4], up to the end
// record. `styles_allowed` is false for SHAPE (no style arrays to replace).
std::vector<ShapeRecord> read_shape_records(Reader& r, int shape_version, bool styles_allowed) {
  std::vector<ShapeRecord> records;
  unsigned fill_bits = r.read_ubits(4);
  unsigned line_bits = r.read_ubits(4);
  // Data that ends where a record would start ends the shape as its end record would
  // (glyphs of real fonts omit it); the shortest record, the end record, has 6 bits.
  while (r.ok() && r.bits_remaining() >= 6) {
    if (records.size() > kMaxShapeEdges) {
      r.fail(fmt::format("shape of more than {} records", kMaxShapeEdges));
      break;
    }
    if (!r.read_flag()) {
      // STYLECHANGERECORD: StateNewStyles, StateLineStyle, StateFillStyle1, StateFillStyle0,
      // StateMoveTo UB[1]; all five clear is the end record.
      unsigned flags = r.read_ubits(5);
      if (!r.ok() || flags == 0) break;
      StyleChange sc;
      if (flags & 0x01) {
        unsigned n = r.read_ubits(5);
        Point p;
        p.x = r.read_sbits(n);
        p.y = r.read_sbits(n);
        sc.move_to = p;
      }
      if (flags & 0x02) sc.fill_style0 = r.read_ubits(fill_bits);
      if (flags & 0x04) sc.fill_style1 = r.read_ubits(fill_bits);
      if (flags & 0x08) sc.line_style = r.read_ubits(line_bits);
      if (flags & 0x10) {
        if (!styles_allowed) {
          r.fail("new styles in a shape without style arrays");
          break;
        }
        sc.new_styles = read_shape_styles(r, shape_version);
        fill_bits = r.read_ubits(4);
        line_bits = r.read_ubits(4);
      }
      records.emplace_back(std::move(sc));
    } else if (r.read_flag()) {
      // STRAIGHTEDGERECORD: NumBits UB[4] (+2), GeneralLineFlag UB[1], then DeltaX and
      // DeltaY SB, or VertLineFlag UB[1] and one delta.
      unsigned n = r.read_ubits(4) + 2;
      StraightEdge e;
      if (r.read_flag()) {
        e.dx = r.read_sbits(n);
        e.dy = r.read_sbits(n);
      } else if (r.read_flag()) {
        e.dy = r.read_sbits(n);
      } else {
        e.dx = r.read_sbits(n);
      }
      if (r.ok()) records.emplace_back(e);
    } else {
      // CURVEDEDGERECORD: NumBits UB[4] (+2), ControlDeltaX, ControlDeltaY, AnchorDeltaX,
      // AnchorDeltaY SB.
      unsigned n = r.read_ubits(4) + 2;
      CurvedEdge e;
      e.control_dx = r.read_sbits(n);
      e.control_dy = r.read_sbits(n);
      e.anchor_dx = r.read_sbits(n);
      e.anchor_dy = r.read_sbits(n);
      if (r.ok()) records.emplace_back(e);
    }
  }
  r.align();
  return records;
}

// MORPHGRADIENT: SpreadMode UB[2], InterpolationMode UB[2], NumGradients UB[4], then
// MORPHGRADRECORD[n] (StartRatio UI8, StartColor RGBA, EndRatio UI8, EndColor RGBA).
void read_morph_gradient(Reader& r, MorphFillStyle& f) {
  f.spread_mode = static_cast<std::uint8_t>(r.read_ubits(2));
  f.interpolation_mode = static_cast<std::uint8_t>(r.read_ubits(2));
  unsigned n = r.read_ubits(4);
  for (unsigned i = 0; i < n && r.ok(); ++i) {
    MorphGradientRecord rec;
    rec.start.ratio = r.read_u8();
    rec.start.color = read_rgba(r);
    rec.end.ratio = r.read_u8();
    rec.end.color = read_rgba(r);
    f.gradient.push_back(rec);
  }
  if (f.type == FillType::FocalGradient) {
    f.start_focal_point = r.read_i16();
    f.end_focal_point = r.read_i16();
  }
}

}  // namespace

// FILLSTYLE: FillStyleType UI8; solid: colour (RGB, RGBA from DefineShape3); gradients:
// GradientMatrix MATRIX, GRADIENT or FOCALGRADIENT; bitmaps: BitmapId UI16, BitmapMatrix.
FillStyle read_fill_style(Reader& r, int shape_version) {
  FillStyle f;
  std::uint8_t type = r.read_u8();
  if (!r.ok()) return f;
  if (!valid_fill_type(type)) {
    r.fail(fmt::format("unknown fill style type 0x{:02x}", type));
    return f;
  }
  f.type = static_cast<FillType>(type);
  if (f.type == FillType::Solid) {
    f.color = shape_version >= 3 ? read_rgba(r) : read_rgb(r);
  } else if (is_gradient(f.type)) {
    f.matrix = read_matrix(r);
    f.gradient = read_gradient(r, shape_version, f.type == FillType::FocalGradient);
  } else {
    f.bitmap_id = r.read_u16();
    f.matrix = read_matrix(r);
  }
  return f;
}

// LINESTYLE: Width UI16, Color RGB/RGBA. LINESTYLE2 (DefineShape4): Width UI16, the flag
// bits, [MiterLimitFactor UI16], then Color RGBA or a FILLSTYLE when HasFillFlag is set.
LineStyle read_line_style(Reader& r, int shape_version) {
  LineStyle s;
  s.width = r.read_u16();
  if (shape_version < 4) {
    s.color = shape_version >= 3 ? read_rgba(r) : read_rgb(r);
    return s;
  }
  read_line_style2_flags(r, s);
  if (s.has_fill) {
    s.fill = read_fill_style(r, shape_version);
  } else {
    s.color = read_rgba(r);
  }
  return s;
}

// FILLSTYLEARRAY then LINESTYLEARRAY, each a count and its styles.
ShapeStyles read_shape_styles(Reader& r, int shape_version) {
  ShapeStyles styles;
  std::size_t fills = read_style_count(r, shape_version);
  styles.fill_styles.reserve(std::min(fills, r.remaining()));
  for (std::size_t i = 0; i < fills && r.ok(); ++i) styles.fill_styles.push_back(read_fill_style(r, shape_version));
  std::size_t lines = read_style_count(r, shape_version);
  styles.line_styles.reserve(std::min(lines, r.remaining()));
  for (std::size_t i = 0; i < lines && r.ok(); ++i) styles.line_styles.push_back(read_line_style(r, shape_version));
  return styles;
}

// SHAPEWITHSTYLE: FILLSTYLEARRAY, LINESTYLEARRAY, NumFillBits, NumLineBits, SHAPERECORD[].
ShapeWithStyle read_shape_with_style(Reader& r, int shape_version) {
  ShapeWithStyle s;
  s.styles = read_shape_styles(r, shape_version);
  s.records = read_shape_records(r, shape_version, true);
  return s;
}

// SHAPE: NumFillBits, NumLineBits, SHAPERECORD[] (no style arrays).
Shape read_shape(Reader& r) {
  r.align();
  Shape s;
  s.records = read_shape_records(r, 1, false);
  return s;
}

// MORPHFILLSTYLE: FillStyleType UI8; solid: StartColor, EndColor RGBA; gradients:
// StartGradientMatrix, EndGradientMatrix, MORPHGRADIENT; bitmaps: BitmapId UI16,
// StartBitmapMatrix, EndBitmapMatrix.
MorphFillStyle read_morph_fill_style(Reader& r) {
  MorphFillStyle f;
  std::uint8_t type = r.read_u8();
  if (!r.ok()) return f;
  if (!valid_fill_type(type)) {
    r.fail(fmt::format("unknown morph fill style type 0x{:02x}", type));
    return f;
  }
  f.type = static_cast<FillType>(type);
  if (f.type == FillType::Solid) {
    f.start_color = read_rgba(r);
    f.end_color = read_rgba(r);
  } else if (is_gradient(f.type)) {
    f.start_matrix = read_matrix(r);
    f.end_matrix = read_matrix(r);
    read_morph_gradient(r, f);
  } else {
    f.bitmap_id = r.read_u16();
    f.start_matrix = read_matrix(r);
    f.end_matrix = read_matrix(r);
  }
  return f;
}

// MORPHLINESTYLE: StartWidth, EndWidth UI16, StartColor, EndColor RGBA. MORPHLINESTYLE2:
// StartWidth, EndWidth, the LINESTYLE2 flag bits, [MiterLimitFactor], then the two
// colours or a MORPHFILLSTYLE.
MorphLineStyle read_morph_line_style(Reader& r, int morph_version) {
  MorphLineStyle s;
  s.start_width = r.read_u16();
  s.end_width = r.read_u16();
  if (morph_version >= 2) {
    read_line_style2_flags(r, s);
    if (s.has_fill) {
      s.fill = read_morph_fill_style(r);
      return s;
    }
  }
  s.start_color = read_rgba(r);
  s.end_color = read_rgba(r);
  return s;
}

namespace {

// DefineShape 1–4: ShapeId UI16, ShapeBounds RECT, [v4: EdgeBounds RECT, Reserved UB[5],
// UsesFillWindingRule, UsesNonScalingStrokes, UsesScalingStrokes UB[1]], SHAPEWITHSTYLE.
TagResult parse_define_shape(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  DefineShape t;
  t.code = code;
  t.version = code == TagCode::DefineShape    ? 1
              : code == TagCode::DefineShape2 ? 2
              : code == TagCode::DefineShape3 ? 3
                                              : 4;
  t.id = r.read_u16();
  t.bounds = read_rect(r);
  if (t.version == 4) {
    t.edge_bounds = read_rect(r);
    r.read_ubits(5);
    t.uses_fill_winding_rule = r.read_flag();
    t.uses_non_scaling_strokes = r.read_flag();
    t.uses_scaling_strokes = r.read_flag();
  }
  t.shape = read_shape_with_style(r, t.version);
  return finish(r, std::move(t));
}

// The end edges of a morph shape: at the offset when it points inside the tag past the start
// edges, else right after them (an offset of 0, written by some tools, or one outside the tag).
// Writers count the offset from different places (the end of the field, its start, the start of
// the tag) and some cut the end edges short or leave them out; since only the start shape is
// drawn, end edges that read nowhere leave the morph with none rather than losing it.
Shape read_end_edges(ByteSpan body, std::size_t start_edges_end, std::size_t end_edges_at) {
  for (const std::size_t at : {end_edges_at, start_edges_end}) {
    if (at < start_edges_end || at > body.size()) continue;
    Reader r(body.subspan(at));
    Shape edges = read_shape(r);
    if (r.ok()) return edges;
  }
  return {};
}

// DefineMorphShape 1–2: CharacterId UI16, StartBounds, EndBounds RECT, [v2:
// StartEdgeBounds, EndEdgeBounds RECT, Reserved UB[6], UsesNonScalingStrokes,
// UsesScalingStrokes UB[1]], Offset UI32 (from its end to EndEdges), MorphFillStyles,
// MorphLineStyles, StartEdges SHAPE, EndEdges SHAPE.
TagResult parse_define_morph_shape(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  DefineMorphShape t;
  t.code = code;
  t.version = code == TagCode::DefineMorphShape2 ? 2 : 1;
  t.id = r.read_u16();
  t.start_bounds = read_rect(r);
  t.end_bounds = read_rect(r);
  if (t.version == 2) {
    t.start_edge_bounds = read_rect(r);
    t.end_edge_bounds = read_rect(r);
    r.read_ubits(6);
    t.uses_non_scaling_strokes = r.read_flag();
    t.uses_scaling_strokes = r.read_flag();
  }
  std::uint32_t offset = r.read_u32();
  std::size_t end_edges_at = r.position() + offset;
  std::size_t fills = read_style_count(r, 2);
  for (std::size_t i = 0; i < fills && r.ok(); ++i) t.fill_styles.push_back(read_morph_fill_style(r));
  std::size_t lines = read_style_count(r, 2);
  for (std::size_t i = 0; i < lines && r.ok(); ++i) t.line_styles.push_back(read_morph_line_style(r, t.version));
  t.start_edges = read_shape(r);
  if (!r.ok()) return std::unexpected(r.error());
  t.end_edges = read_end_edges(body, r.position(), offset == 0 ? r.position() : end_edges_at);
  return Tag(std::move(t));
}

}  // namespace

TagResult parse_shape_tag(std::uint16_t code, ByteSpan body) {
  switch (code) {
    case TagCode::DefineShape:
    case TagCode::DefineShape2:
    case TagCode::DefineShape3:
    case TagCode::DefineShape4: return parse_define_shape(code, body);
    case TagCode::DefineMorphShape:
    case TagCode::DefineMorphShape2: return parse_define_morph_shape(code, body);
    default: return std::unexpected(fmt::format("tag code {} is not a shape tag", code));
  }
}

}  // namespace kestrel::swf::detail
