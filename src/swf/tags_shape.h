#pragma once
// Shape definition tags: DefineShape 1–4 and DefineMorphShape 1–2.

#include "swf/records.h"
#include "swf/shape.h"
#include "swf/tag_code.h"

#include <cstdint>
#include <vector>

namespace kestrel::swf {

// DefineShape (2), DefineShape2 (22), DefineShape3 (32), DefineShape4 (83).
// Colours are RGB below version 3 (alpha 255); version 4 adds the edge bounds, the three
// flags and LINESTYLE2.
struct DefineShape {
  std::uint16_t code = TagCode::DefineShape;
  std::uint8_t version = 1;
  std::uint16_t id = 0;
  Rect bounds;
  Rect edge_bounds;  // version 4 only
  bool uses_fill_winding_rule = false;
  bool uses_non_scaling_strokes = false;
  bool uses_scaling_strokes = false;
  ShapeWithStyle shape;
  bool operator==(const DefineShape&) const = default;
};

// DefineMorphShape (46) and DefineMorphShape2 (84). The end edges carry no styles of their
// own; they share the morph style arrays.
struct DefineMorphShape {
  std::uint16_t code = TagCode::DefineMorphShape;
  std::uint8_t version = 1;
  std::uint16_t id = 0;
  Rect start_bounds;
  Rect end_bounds;
  Rect start_edge_bounds;  // version 2 only
  Rect end_edge_bounds;    // version 2 only
  bool uses_non_scaling_strokes = false;
  bool uses_scaling_strokes = false;
  std::vector<MorphFillStyle> fill_styles;
  std::vector<MorphLineStyle> line_styles;
  Shape start_edges;
  Shape end_edges;
  bool operator==(const DefineMorphShape&) const = default;
};

}  // namespace kestrel::swf
