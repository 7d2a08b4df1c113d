// Record writers of the SwfBuilder: RECT, MATRIX, CXFORM, colours, filters, styles and
// shape records, each in the smallest bit widths that hold its values.

#include "support/swf_builder_records.h"

#include <algorithm>
#include <initializer_list>

namespace kestrel::test::write {

namespace {

// The values share one width, that of the widest. For 0, 11000, 0 and 8000 it is 15, since 11000
// needs 14 bits and a sign; when all are zero it is 0.
unsigned max_sbits(std::initializer_list<std::int64_t> values) {
  unsigned n = 0;
  for (auto v : values) n = std::max(n, sbits_needed(v));
  return n;
}

}  // namespace

// The width is stored in five bits, so it can be at most 31. A stage of 0, 11000, 0, 8000 takes 5
// + 4 * 15 = 65 bits, padded to nine bytes.
void rect(BitWriter& w, const swf::Rect& r) {
  w.align();
  unsigned n = max_sbits({r.x_min, r.x_max, r.y_min, r.y_max});
  w.ubits(n, 5);
  for (auto v : {r.x_min, r.x_max, r.y_min, r.y_max}) w.sbits(v, n);
  w.align();
}

// Scales are 16.16 fixed point, so 65536 is 1.0 and needs 18 bits. A pair is left out only when
// both its values are the defaults; if one differs, both are written.
void matrix(BitWriter& w, const swf::Matrix& m) {
  w.align();
  bool scale = m.a != 65536 || m.d != 65536;
  w.flag(scale);
  if (scale) {
    unsigned n = max_sbits({m.a, m.d});
    w.ubits(n, 5);
    w.sbits(m.a, n);
    w.sbits(m.d, n);
  }
  bool rotate = m.b != 0 || m.c != 0;
  w.flag(rotate);
  if (rotate) {
    unsigned n = max_sbits({m.b, m.c});
    w.ubits(n, 5);
    w.sbits(m.b, n);
    w.sbits(m.c, n);
  }
  // The translation has no flag of its own and is always written, with width 0 when both parts are
  // zero. An identity matrix is therefore 1 + 1 + 5 bits, padded to a single byte.
  unsigned n = max_sbits({m.tx, m.ty});
  w.ubits(n, 5);
  w.sbits(m.tx, n);
  w.sbits(m.ty, n);
  w.align();
}

// Multipliers are 8.8 fixed point, so 256 is 1.0 and needs 10 bits. Without alpha, the alpha terms
// affect neither the flags nor the width, so a transform that changes only alpha is written as an
// identity.
void cxform(BitWriter& w, const swf::CxForm& c, bool with_alpha) {
  w.align();
  bool add = c.red_add || c.green_add || c.blue_add || (with_alpha && c.alpha_add);
  bool mult = c.red_mult != 256 || c.green_mult != 256 || c.blue_mult != 256 || (with_alpha && c.alpha_mult != 256);
  unsigned n = 1;
  if (mult)
    n = std::max({n, max_sbits({c.red_mult, c.green_mult, c.blue_mult}), with_alpha ? sbits_needed(c.alpha_mult) : 0u});
  if (add)
    n = std::max({n, max_sbits({c.red_add, c.green_add, c.blue_add}), with_alpha ? sbits_needed(c.alpha_add) : 0u});
  // The add flag comes before the multiply flag, but the multiply terms come before the add terms.
  // Both groups share the one width.
  w.flag(add);
  w.flag(mult);
  w.ubits(n, 4);
  if (mult) {
    for (auto v : {c.red_mult, c.green_mult, c.blue_mult}) w.sbits(v, n);
    if (with_alpha) w.sbits(c.alpha_mult, n);
  }
  if (add) {
    for (auto v : {c.red_add, c.green_add, c.blue_add}) w.sbits(v, n);
    if (with_alpha) w.sbits(c.alpha_add, n);
  }
  w.align();
}

void rgb(BitWriter& w, const swf::Rgba& c) {
  w.u8(c.r);
  w.u8(c.g);
  w.u8(c.b);
}

void rgba(BitWriter& w, const swf::Rgba& c) {
  rgb(w, c);
  w.u8(c.a);
}

// Each filter's data is copied as already encoded, straight after its id, with no length between
// them.
void filter_list(BitWriter& w, const std::vector<swf::Filter>& filters) {
  w.u8(static_cast<std::uint8_t>(filters.size()));
  for (const auto& f : filters) {
    w.u8(f.id);
    w.bytes(f.data);
  }
}

namespace {

// 0xFF announces a 16-bit count, so 255 itself must take the long form: 254 is FE and 255 is FF FF
// 00. Version 1 shapes have no long form.
void style_count(BitWriter& w, std::size_t n, int shape_version) {
  if (n >= 0xFF && shape_version >= 2) {
    w.u8(0xFF);
    w.u16(static_cast<std::uint16_t>(n));
  } else {
    w.u8(static_cast<std::uint8_t>(n));
  }
}

// The two modes and the record count fill exactly one byte, so the records start aligned. Four
// bits hold at most 15 records. Colours carry alpha from shape version 3 on.
void gradient(BitWriter& w, const swf::Gradient& g, int shape_version, bool focal) {
  w.ubits(g.spread_mode, 2);
  w.ubits(g.interpolation_mode, 2);
  w.ubits(static_cast<std::uint32_t>(g.records.size()), 4);
  for (const auto& r : g.records) {
    w.u8(r.ratio);
    if (shape_version >= 3) rgba(w, r.color);
    else rgb(w, r.color);
  }
  if (focal) w.u16(static_cast<std::uint16_t>(g.focal_point));
}

// The fields add up to 16 bits, with five reserved zeros in the middle. Join 2 is the miter join,
// the only one followed by a limit.
void stroke_flags(BitWriter& w, const swf::StrokeStyle& s) {
  w.ubits(s.start_cap, 2);
  w.ubits(s.join, 2);
  w.flag(s.has_fill);
  w.flag(s.no_hscale);
  w.flag(s.no_vscale);
  w.flag(s.pixel_hinting);
  w.ubits(0, 5);
  w.flag(s.no_close);
  w.ubits(s.end_cap, 2);
  if (s.join == 2) w.u16(s.miter_limit);
}

// The bit widths for style indices: wide enough for every array and every index used.
struct IndexBits {
  unsigned fill = 0;
  unsigned line = 0;
};

// Indices count from 1, so an array's size is its highest index: three fills need 2 bits, four
// need 3. Arrays introduced by later style changes count too, which gives one width that holds for
// the whole shape.
IndexBits index_bits(const std::vector<swf::ShapeRecord>& records, std::size_t fills, std::size_t lines) {
  std::uint64_t max_fill = fills, max_line = lines;
  for (const auto& rec : records) {
    if (auto* sc = std::get_if<swf::StyleChange>(&rec)) {
      max_fill = std::max<std::uint64_t>({max_fill, sc->fill_style0.value_or(0), sc->fill_style1.value_or(0)});
      max_line = std::max<std::uint64_t>(max_line, sc->line_style.value_or(0));
      if (sc->new_styles) {
        max_fill = std::max<std::uint64_t>(max_fill, sc->new_styles->fill_styles.size());
        max_line = std::max<std::uint64_t>(max_line, sc->new_styles->line_styles.size());
      }
    }
  }
  return {ubits_needed(max_fill), ubits_needed(max_line)};
}

void shape_records(BitWriter& w, const std::vector<swf::ShapeRecord>& records, IndexBits bits, int shape_version) {
  w.ubits(bits.fill, 4);
  w.ubits(bits.line, 4);
  for (const auto& rec : records) {
    if (auto* sc = std::get_if<swf::StyleChange>(&rec)) {
      // The flags run from new styles down to the move, while the values follow in another order:
      // move, fill 0, fill 1, line, new styles. A change must set at least one of them, because
      // six zero bits are the end record.
      w.flag(false);
      w.flag(sc->new_styles.has_value());
      w.flag(sc->line_style.has_value());
      w.flag(sc->fill_style1.has_value());
      w.flag(sc->fill_style0.has_value());
      w.flag(sc->move_to.has_value());
      // The move is a position from the shape's origin, not a step from the last point.
      if (sc->move_to) {
        unsigned n = max_sbits({sc->move_to->x, sc->move_to->y});
        w.ubits(n, 5);
        w.sbits(sc->move_to->x, n);
        w.sbits(sc->move_to->y, n);
      }
      if (sc->fill_style0) w.ubits(*sc->fill_style0, bits.fill);
      if (sc->fill_style1) w.ubits(*sc->fill_style1, bits.fill);
      if (sc->line_style) w.ubits(*sc->line_style, bits.line);
      if (sc->new_styles) {
        shape_styles(w, *sc->new_styles, shape_version);
        // New style arrays are followed by a fresh pair of widths. They repeat the first pair,
        // which already allows for these arrays.
        w.ubits(bits.fill, 4);
        w.ubits(bits.line, 4);
      }
    } else if (auto* e = std::get_if<swf::StraightEdge>(&rec)) {
      // The width is stored less 2 in four bits, so it runs from 2 to 17. A step of 2000 needs 12
      // bits and is stored as 10; a step of 1 needs 2 and is stored as 0.
      unsigned n = std::max(2u, max_sbits({e->dx, e->dy}));
      w.flag(true);
      w.flag(true);
      w.ubits(n - 2, 4);
      // An edge along an axis writes a direction flag and one delta instead of two. An edge of no
      // length counts as vertical with a delta of 0.
      bool general = e->dx != 0 && e->dy != 0;
      w.flag(general);
      if (general) {
        w.sbits(e->dx, n);
        w.sbits(e->dy, n);
      } else {
        w.flag(e->dx == 0);  // vertical
        w.sbits(e->dx == 0 ? e->dy : e->dx, n);
      }
    } else {
      const auto& c = std::get<swf::CurvedEdge>(rec);
      unsigned n = std::max(2u, max_sbits({c.control_dx, c.control_dy, c.anchor_dx, c.anchor_dy}));
      w.flag(true);
      w.flag(false);
      w.ubits(n - 2, 4);
      for (auto v : {c.control_dx, c.control_dy, c.anchor_dx, c.anchor_dy}) w.sbits(v, n);
    }
  }
  w.ubits(0, 6);  // end record
  w.align();
}

}  // namespace

// The type byte decides the layout: a colour, a matrix and gradient, or a bitmap id and matrix.
// Only the solid and gradient colours depend on the shape version.
void fill_style(BitWriter& w, const swf::FillStyle& f, int shape_version) {
  w.u8(static_cast<std::uint8_t>(f.type));
  if (f.type == swf::FillType::Solid) {
    if (shape_version >= 3) rgba(w, f.color);
    else rgb(w, f.color);
  } else if (swf::is_gradient(f.type)) {
    matrix(w, f.matrix);
    gradient(w, f.gradient, shape_version, f.type == swf::FillType::FocalGradient);
  } else {
    w.u16(f.bitmap_id);
    matrix(w, f.matrix);
  }
}

// Before version 4 a line is just a width and a colour. From then on stroke flags follow the
// width, and a fill can take the colour's place.
void line_style(BitWriter& w, const swf::LineStyle& s, int shape_version) {
  w.u16(s.width);
  if (shape_version < 4) {
    if (shape_version >= 3) rgba(w, s.color);
    else rgb(w, s.color);
    return;
  }
  stroke_flags(w, s);
  if (s.has_fill && s.fill) {
    fill_style(w, *s.fill, shape_version);
  } else {
    rgba(w, s.color);
  }
}

void shape_styles(BitWriter& w, const swf::ShapeStyles& s, int shape_version) {
  style_count(w, s.fill_styles.size(), shape_version);
  for (const auto& f : s.fill_styles) fill_style(w, f, shape_version);
  style_count(w, s.line_styles.size(), shape_version);
  for (const auto& l : s.line_styles) line_style(w, l, shape_version);
}

// The index widths precede the records, so they are worked out from the arrays and all the records
// before any record is written.
void shape_with_style(BitWriter& w, const swf::ShapeWithStyle& s, int shape_version) {
  shape_styles(w, s.styles, shape_version);
  shape_records(w, s.records, index_bits(s.records, s.styles.fill_styles.size(), s.styles.line_styles.size()),
                shape_version);
}

// There are no style arrays here, so the widths come from the indices the records use: a glyph
// that uses only fill 1 gets one fill bit and no line bits.
void shape(BitWriter& w, const swf::Shape& s) {
  w.align();
  IndexBits bits = index_bits(s.records, 0, 0);
  shape_records(w, s.records, bits, 1);
}

// Each start value is followed by its end value, down to the single gradient stop. Colours always
// carry alpha, so no shape version is needed.
void morph_fill_style(BitWriter& w, const swf::MorphFillStyle& f) {
  w.u8(static_cast<std::uint8_t>(f.type));
  if (f.type == swf::FillType::Solid) {
    rgba(w, f.start_color);
    rgba(w, f.end_color);
  } else if (swf::is_gradient(f.type)) {
    matrix(w, f.start_matrix);
    matrix(w, f.end_matrix);
    w.ubits(f.spread_mode, 2);
    w.ubits(f.interpolation_mode, 2);
    w.ubits(static_cast<std::uint32_t>(f.gradient.size()), 4);
    for (const auto& g : f.gradient) {
      w.u8(g.start.ratio);
      rgba(w, g.start.color);
      w.u8(g.end.ratio);
      rgba(w, g.end.color);
    }
    if (f.type == swf::FillType::FocalGradient) {
      w.u16(static_cast<std::uint16_t>(f.start_focal_point));
      w.u16(static_cast<std::uint16_t>(f.end_focal_point));
    }
  } else {
    w.u16(f.bitmap_id);
    matrix(w, f.start_matrix);
    matrix(w, f.end_matrix);
  }
}

void morph_line_style(BitWriter& w, const swf::MorphLineStyle& s, int morph_version) {
  w.u16(s.start_width);
  w.u16(s.end_width);
  if (morph_version >= 2) {
    stroke_flags(w, s);
    if (s.has_fill && s.fill) {
      morph_fill_style(w, *s.fill);
      // The fill stands in for both colours, so they must not be written after it.
      return;
    }
  }
  rgba(w, s.start_color);
  rgba(w, s.end_color);
}

}  // namespace kestrel::test::write
