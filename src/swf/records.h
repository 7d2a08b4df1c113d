#pragma once
// Basic SWF records shared by many tags: RECT, MATRIX, CXFORM(WITHALPHA), RGB(A).

#include <cstdint>

namespace kestrel::swf {

// RECT, in twips.
struct Rect {
  std::int32_t x_min = 0;
  std::int32_t x_max = 0;
  std::int32_t y_min = 0;
  std::int32_t y_max = 0;
  bool operator==(const Rect&) const = default;
};

// MATRIX: a = ScaleX, b = RotateSkew0, c = RotateSkew1, d = ScaleY in 16.16 fixed point;
// tx, ty in twips. A point (x, y) maps to (a·x + c·y + tx, b·x + d·y + ty).
struct Matrix {
  std::int32_t a = 65536;
  std::int32_t b = 0;
  std::int32_t c = 0;
  std::int32_t d = 65536;
  std::int32_t tx = 0;
  std::int32_t ty = 0;
  bool operator==(const Matrix&) const = default;
};

// CXFORM and CXFORMWITHALPHA: 8.8 multipliers (256 = 1.0), then adders. Absent terms are
// 256 and 0; a CXFORM (no alpha) has alpha multiplier 256 and alpha adder 0.
struct CxForm {
  std::int16_t red_mult = 256;
  std::int16_t green_mult = 256;
  std::int16_t blue_mult = 256;
  std::int16_t alpha_mult = 256;
  std::int16_t red_add = 0;
  std::int16_t green_add = 0;
  std::int16_t blue_add = 0;
  std::int16_t alpha_add = 0;
  bool operator==(const CxForm&) const = default;
};

// RGB or RGBA; an RGB record is delivered with alpha 255.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  bool operator==(const Rgba&) const = default;
};

}  // namespace kestrel::swf

#include <vector>

namespace kestrel::swf {

// One FILTER of a FILTERLIST: its id (0 drop shadow, 1 blur, 2 glow, 3 bevel,
// 4 gradient glow, 5 convolution, 6 colour matrix, 7 gradient bevel) and its body,
// kept raw; the reader checks each body's size for its kind.
struct Filter {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const Filter&) const = default;
};

}  // namespace kestrel::swf
