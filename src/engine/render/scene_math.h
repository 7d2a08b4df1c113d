#pragma once
// Matrix and colour-transform arithmetic of the scene: concatenating placement matrices, the
// float form meshes are built with, applying a colour transform to a colour, and the grey
// rectangle that stands in for a text without glyphs.

#include "engine/movie/swf_movie.h"
#include "engine/render/render_mesh.h"
#include "swf/records.h"

#include <optional>

namespace kestrel {

// A placement matrix in floats: a to d ÷ 65536, tx and ty ÷ 20, mapping pixels of a
// character's own space to output pixels.
struct FloatMatrix {
  float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  Vec2 apply(double x, double y) const {
    return {static_cast<float>(a * x + c * y + tx), static_cast<float>(b * x + d * y + ty)};
  }
};
FloatMatrix to_float_matrix(const swf::Matrix& m);

// parent ∘ child: the child's placement inside the parent's. Computed in doubles (scale and skew
// as ratios, translations in twips); each term truncates toward zero into i32, saturating, NaN 0.
swf::Matrix concat_matrix(const swf::Matrix& parent, const swf::Matrix& child);

// The SWF colour transform on 8-bit channels: each channel quantised to a byte (round half away
// from zero), then byte × multiplier ÷ 256 + adder, limited to 0..255. The identity returns the
// colour bit for bit; a colour whose alpha byte is 0 stays quantised but untransformed.
Color apply_color_transform(Color c, const swf::CxForm& t);
// parent ∘ child: the one transform that does what applying the child's and then the parent's
// does, as colour transforms travel down the tree: multipliers multiply (8.8 fixed point), the
// child's adders are scaled by the parent's multipliers and the parent's added; every term
// saturates at the i16 range. The identity on either side gives the other unchanged.
swf::CxForm concat_color_transform(const swf::CxForm& parent, const swf::CxForm& child);
// One channel byte through a multiplier and adder, as apply_color_transform transforms it.
std::uint8_t transform_channel(std::uint8_t c, std::int16_t mult, std::int16_t add);

// The text's bounds (pixels) as a grey quad through the matrix, or nothing when under half a
// pixel wide or tall. The caller sets the shape's colour.
std::optional<RenderShape> text_rect_fallback(const Character::Text& text, const swf::Matrix& matrix);

}  // namespace kestrel
