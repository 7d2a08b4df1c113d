#pragma once
// Shape records: fill and line styles, gradients, shape records, SHAPE and SHAPEWITHSTYLE,
// and the morph variants of the styles.

#include "swf/records.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace kestrel::swf {

// FILLSTYLE type byte.
enum class FillType : std::uint8_t {
  Solid = 0x00,
  LinearGradient = 0x10,
  RadialGradient = 0x12,
  FocalGradient = 0x13,
  RepeatingBitmap = 0x40,
  ClippedBitmap = 0x41,
  NonSmoothedRepeatingBitmap = 0x42,
  NonSmoothedClippedBitmap = 0x43,
};

bool is_gradient(FillType t);
bool is_bitmap(FillType t);

// GRADRECORD: ratio (0 to 255) and colour (RGB in DefineShape 1/2, RGBA from 3 on).
struct GradientRecord {
  std::uint8_t ratio = 0;
  Rgba color;
  bool operator==(const GradientRecord&) const = default;
};

// GRADIENT and FOCALGRADIENT.
struct Gradient {
  std::uint8_t spread_mode = 0;         // 0 pad, 1 reflect, 2 repeat
  std::uint8_t interpolation_mode = 0;  // 0 normal RGB, 1 linear RGB
  std::vector<GradientRecord> records;
  std::int16_t focal_point = 0;  // 8.8, FOCALGRADIENT only
  bool operator==(const Gradient&) const = default;
};

// FILLSTYLE. Which members mean something depends on `type`: `color` for solid fills,
// `matrix` and `gradient` for gradients, `matrix` and `bitmap_id` for bitmap fills.
struct FillStyle {
  FillType type = FillType::Solid;
  Rgba color;
  Matrix matrix;
  Gradient gradient;
  std::uint16_t bitmap_id = 0;
  bool operator==(const FillStyle&) const = default;
};

// The stroke fields of LINESTYLE2 and MORPHLINESTYLE2, shared by both line styles; a plain
// LINESTYLE leaves them at their defaults.
struct StrokeStyle {
  bool is_line_style2 = false;
  std::uint8_t start_cap = 0;  // 0 round, 1 none, 2 square
  std::uint8_t join = 0;       // 0 round, 1 bevel, 2 miter
  std::uint8_t end_cap = 0;
  bool has_fill = false;
  bool no_hscale = false;
  bool no_vscale = false;
  bool pixel_hinting = false;
  bool no_close = false;
  std::uint16_t miter_limit = 0;  // 8.8, join 2 only
  bool operator==(const StrokeStyle&) const = default;
};

// LINESTYLE and LINESTYLE2 (DefineShape4). A LINESTYLE2 with the has-fill flag carries
// `fill` instead of `color`.
struct LineStyle : StrokeStyle {
  std::uint16_t width = 0;  // twips
  Rgba color;
  std::optional<FillStyle> fill;
  bool operator==(const LineStyle&) const = default;
};

struct ShapeStyles {
  std::vector<FillStyle> fill_styles;
  std::vector<LineStyle> line_styles;
  bool operator==(const ShapeStyles&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// STYLECHANGERECORD. Style indices are 1-based into the current arrays; 0 means none.
// `new_styles` replaces the current arrays (and the bit widths of later indices).
struct StyleChange {
  std::optional<Point> move_to;  // absolute, twips
  std::optional<std::uint32_t> fill_style0;
  std::optional<std::uint32_t> fill_style1;
  std::optional<std::uint32_t> line_style;
  std::optional<ShapeStyles> new_styles;
  bool operator==(const StyleChange&) const = default;
};

// STRAIGHTEDGERECORD: delta in twips.
struct StraightEdge {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const StraightEdge&) const = default;
};

// CURVEDEDGERECORD: control delta from the pen, anchor delta from the control point.
struct CurvedEdge {
  std::int32_t control_dx = 0;
  std::int32_t control_dy = 0;
  std::int32_t anchor_dx = 0;
  std::int32_t anchor_dy = 0;
  bool operator==(const CurvedEdge&) const = default;
};

using ShapeRecord = std::variant<StyleChange, StraightEdge, CurvedEdge>;

// SHAPE: records only (glyphs, morph edges). The end record is not kept.
struct Shape {
  std::vector<ShapeRecord> records;
  bool operator==(const Shape&) const = default;
};

// SHAPEWITHSTYLE: the initial style arrays and the records.
struct ShapeWithStyle {
  ShapeStyles styles;
  std::vector<ShapeRecord> records;
  bool operator==(const ShapeWithStyle&) const = default;
};

// MORPHGRADRECORD.
struct MorphGradientRecord {
  GradientRecord start;
  GradientRecord end;
  bool operator==(const MorphGradientRecord&) const = default;
};

// MORPHFILLSTYLE: the start and end forms of one fill.
struct MorphFillStyle {
  FillType type = FillType::Solid;
  Rgba start_color;
  Rgba end_color;
  Matrix start_matrix;
  Matrix end_matrix;
  std::uint8_t spread_mode = 0;
  std::uint8_t interpolation_mode = 0;
  std::vector<MorphGradientRecord> gradient;
  std::int16_t start_focal_point = 0;  // focal gradients only
  std::int16_t end_focal_point = 0;
  std::uint16_t bitmap_id = 0;
  bool operator==(const MorphFillStyle&) const = default;
};

// MORPHLINESTYLE and MORPHLINESTYLE2 (DefineMorphShape2).
struct MorphLineStyle : StrokeStyle {
  std::uint16_t start_width = 0;
  std::uint16_t end_width = 0;
  Rgba start_color;
  Rgba end_color;
  std::optional<MorphFillStyle> fill;
  bool operator==(const MorphLineStyle&) const = default;
};

}  // namespace kestrel::swf
