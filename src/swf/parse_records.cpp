// Basic records: RECT, MATRIX, CXFORM(WITHALPHA), RGB(A), FILTERLIST.

#include "swf/parse.h"

#include <fmt/format.h>

namespace kestrel::swf::detail {

// RECT: Nbits UB[5], then Xmin, Xmax, Ymin, Ymax as SB[Nbits]; byte aligned.
Rect read_rect(Reader& r) {
  r.align();
  unsigned n = r.read_ubits(5);
  Rect rect;
  rect.x_min = r.read_sbits(n);
  rect.x_max = r.read_sbits(n);
  rect.y_min = r.read_sbits(n);
  rect.y_max = r.read_sbits(n);
  r.align();
  return rect;
}

// MATRIX: HasScale UB[1] [NScaleBits UB[5], ScaleX, ScaleY FB], HasRotate UB[1]
// [NRotateBits UB[5], RotateSkew0, RotateSkew1 FB], NTranslateBits UB[5], TranslateX,
// TranslateY SB; byte aligned.
Matrix read_matrix(Reader& r) {
  r.align();
  Matrix m;
  if (r.read_flag()) {
    unsigned n = r.read_ubits(5);
    m.a = r.read_fbits(n);
    m.d = r.read_fbits(n);
  }
  if (r.read_flag()) {
    unsigned n = r.read_ubits(5);
    m.b = r.read_fbits(n);
    m.c = r.read_fbits(n);
  }
  unsigned n = r.read_ubits(5);
  m.tx = r.read_sbits(n);
  m.ty = r.read_sbits(n);
  r.align();
  return m;
}

// CXFORM / CXFORMWITHALPHA: HasAddTerms UB[1], HasMultTerms UB[1], Nbits UB[4], then the
// multipliers (R, G, B[, A]) and the adders (R, G, B[, A]) as SB[Nbits]; byte aligned.
CxForm read_cxform(Reader& r, bool with_alpha) {
  r.align();
  CxForm cx;
  bool has_add = r.read_flag();
  bool has_mult = r.read_flag();
  unsigned n = r.read_ubits(4);
  auto term = [&] { return static_cast<std::int16_t>(r.read_sbits(n)); };
  if (has_mult) {
    cx.red_mult = term();
    cx.green_mult = term();
    cx.blue_mult = term();
    if (with_alpha) cx.alpha_mult = term();
  }
  if (has_add) {
    cx.red_add = term();
    cx.green_add = term();
    cx.blue_add = term();
    if (with_alpha) cx.alpha_add = term();
  }
  r.align();
  return cx;
}

// RGB: red, green, blue UI8 (alpha 255).
Rgba read_rgb(Reader& r) {
  Rgba c;
  c.r = r.read_u8();
  c.g = r.read_u8();
  c.b = r.read_u8();
  return c;
}

// RGBA: red, green, blue, alpha UI8.
Rgba read_rgba(Reader& r) {
  Rgba c = read_rgb(r);
  c.a = r.read_u8();
  return c;
}

namespace {

// Size of one FILTER body (after its id byte), or -1 for an id that does not exist.
// The gradient filters and the convolution filter have sizes that depend on a count
// stored at their start, which `peek` reads without consuming.
long filter_size(std::uint8_t id, ByteSpan rest) {
  switch (id) {
    case 0: return 23;  // drop shadow
    case 1: return 9;   // blur
    case 2: return 15;  // glow
    case 3: return 27;  // bevel
    case 4:             // gradient glow
    case 7: {           // gradient bevel: NumColors, colours, ratios, then 19 bytes
      if (rest.empty()) return 1;
      return 1 + 5L * rest[0] + 19;
    }
    case 5: {  // convolution: MatrixX, MatrixY, divisor, bias, matrix, colour, flags
      if (rest.size() < 2) return 2;
      return 2 + 8 + 4L * rest[0] * rest[1] + 5;
    }
    case 6: return 80;  // colour matrix
    default: return -1;
  }
}

}  // namespace

// FILTERLIST: NumberOfFilters UI8, then per filter FilterID UI8 and its body.
std::vector<Filter> read_filter_list(Reader& r) {
  std::uint8_t count = r.read_u8();
  std::vector<Filter> filters;
  for (unsigned i = 0; i < count && r.ok(); ++i) {
    Filter f;
    f.id = r.read_u8();
    if (!r.ok()) break;
    // Peek at the count bytes that size the variable-length filters.
    Reader peek = r;
    ByteSpan head = peek.read_span(std::min<std::size_t>(2, peek.remaining()));
    long size = filter_size(f.id, head);
    if (size < 0) {
      r.fail(fmt::format("filter id {} does not exist", f.id));
      break;
    }
    f.data = r.read_bytes(static_cast<std::size_t>(size));
    filters.push_back(std::move(f));
  }
  return filters;
}

}  // namespace kestrel::swf::detail
