/*
 * Does the arithmetic that carries placements and colours down the scene tree. Matrices and colour
 * transforms are joined in doubles and saturated back into their integer fields, so extreme input
 * ends at the limit of the type instead of wrapping. Colours go through bytes when a transform
 * changes them, and a matrix is turned into floats where points have to be placed. The functions
 * share no state.
 */
#include "engine/render/scene_math.h"

#include "base/saturate.h"
#include "swf/twips.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

FloatMatrix to_float_matrix(const swf::Matrix& m) {
  constexpr double kTwipsPerPixel = swf::kTwipsPerPixel;  // in double: whole twips divide without truncation
  return {static_cast<float>(m.a / 65536.0),         static_cast<float>(m.b / 65536.0),
          static_cast<float>(m.c / 65536.0),         static_cast<float>(m.d / 65536.0),
          static_cast<float>(m.tx / kTwipsPerPixel), static_cast<float>(m.ty / kTwipsPerPixel)};
}

// The child's translation runs through the parent's scale and skew before the parent's own is
// added: with a parent scale of 2 and tx of 100, a child tx of 40 gives 2 × 40 + 100 = 180 twips.
swf::Matrix concat_matrix(const swf::Matrix& p, const swf::Matrix& n) {
  const double pa = p.a / 65536.0, pb = p.b / 65536.0, pc = p.c / 65536.0, pd = p.d / 65536.0;
  const double na = n.a / 65536.0, nb = n.b / 65536.0, nc = n.c / 65536.0, nd = n.d / 65536.0;
  const auto i32 = [](double v) { return saturate_cast<std::int32_t>(v); };
  return {i32((pa * na + pc * nb) * 65536.0), i32((pb * na + pd * nb) * 65536.0), i32((pa * nc + pc * nd) * 65536.0),
          i32((pb * nc + pd * nd) * 65536.0), i32(pa * n.tx + pc * n.ty + p.tx),  i32(pb * n.tx + pd * n.ty + p.ty)};
}

// A multiplier of 256 stands for 1. Channel 255 with multiplier 128 and adder 10 gives 32640 >> 8
// = 127, then 137.
std::uint8_t transform_channel(std::uint8_t c, std::int16_t mult, std::int16_t add) {
  // An arithmetic shift floors; the product of a byte and an i16 shifted by 8 fits 16 bits.
  const auto v = static_cast<std::int16_t>((std::int32_t{c} * mult) >> 8);
  const std::int32_t sum = std::clamp<std::int32_t>(std::int32_t{v} + add, INT16_MIN, INT16_MAX);
  return static_cast<std::uint8_t>(std::clamp<std::int32_t>(sum, 0, 255));
}

swf::CxForm concat_color_transform(const swf::CxForm& p, const swf::CxForm& c) {
  // Rounded to nearest: 8.8 products stay exact where they can be (128 × 128 gives 64).
  const auto i16 = [](double v) { return saturate_cast<std::int16_t>(std::round(v)); };
  const auto mult = [&](std::int16_t pm, std::int16_t cm) { return i16(static_cast<double>(pm) * cm / 256.0); };
  const auto add = [&](std::int16_t pm, std::int16_t ca, std::int16_t pa) {
    return i16(static_cast<double>(pm) * ca / 256.0 + pa);
  };
  return {mult(p.red_mult, c.red_mult),
          mult(p.green_mult, c.green_mult),
          mult(p.blue_mult, c.blue_mult),
          mult(p.alpha_mult, c.alpha_mult),
          add(p.red_mult, c.red_add, p.red_add),
          add(p.green_mult, c.green_add, p.green_add),
          add(p.blue_mult, c.blue_add, p.blue_add),
          add(p.alpha_mult, c.alpha_add, p.alpha_add)};
}

Color apply_color_transform(Color c, const swf::CxForm& t) {
  // Without this exit an unchanged colour would still lose precision in the bytes: 0.5 would come
  // back as 128 / 255, about 0.502.
  if (t == swf::CxForm{}) return c;
  const auto quantise = [](float v) { return saturate_cast<std::uint8_t>(std::round(v * 255.0f)); };
  const std::uint8_t q[4] = {quantise(c.r), quantise(c.g), quantise(c.b), quantise(c.a)};
  std::uint8_t out[4] = {q[0], q[1], q[2], q[3]};
  // Tested on the byte, so an alpha that rounds to 0 counts as transparent, and an alpha adder
  // cannot make it visible.
  if (q[3] != 0) {
    const std::int16_t mult[4] = {t.red_mult, t.green_mult, t.blue_mult, t.alpha_mult};
    const std::int16_t add[4] = {t.red_add, t.green_add, t.blue_add, t.alpha_add};
    for (int i = 0; i < 4; ++i) out[i] = transform_channel(q[i], mult[i], add[i]);
  }
  return {out[0] / 255.0f, out[1] / 255.0f, out[2] / 255.0f, out[3] / 255.0f};
}

std::optional<RenderShape> text_rect_fallback(const Character::Text& text, const swf::Matrix& matrix) {
  const Character::Text::Bounds& r = text.bounds;
  // Measured before the matrix, so the placement's scale has no say in whether there is a
  // rectangle.
  if (r.width < 0.5f || r.height < 0.5f) return std::nullopt;
  const FloatMatrix m = to_float_matrix(matrix);
  const double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
  return quad_mesh({m.apply(x0, y0), m.apply(x1, y0), m.apply(x1, y1), m.apply(x0, y1)}, {}, kGrey);
}

}  // namespace kestrel
