#pragma once
// Timeline control tags: End, ShowFrame, PlaceObject 1–3, RemoveObject 1–2,
// SetBackgroundColor, FrameLabel.

#include "swf/records.h"
#include "swf/tag_code.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::swf {

struct End {
  std::uint16_t code = TagCode::End;
  bool operator==(const End&) const = default;
};

struct ShowFrame {
  std::uint16_t code = TagCode::ShowFrame;
  bool operator==(const ShowFrame&) const = default;
};

// PlaceObject (4), PlaceObject2 (26), PlaceObject3 (70).
// Version 1 always carries a character id and a matrix, and a colour transform (CXFORM,
// delivered with alpha 256/0) when bytes remain. Versions 2 and 3 carry what their flags say;
// `move` is PlaceFlagMove. A version 2/3 tag with neither a character nor the move flag is
// refused by the reader.
struct PlaceObject {
  std::uint16_t code = TagCode::PlaceObject;
  std::uint8_t version = 1;
  bool move = false;
  std::uint16_t depth = 0;
  std::optional<std::uint16_t> character_id;
  std::optional<Matrix> matrix;
  std::optional<CxForm> color_transform;
  std::optional<std::uint16_t> ratio;
  std::optional<std::string> name;  // raw bytes, not decoded
  std::optional<std::uint16_t> clip_depth;
  // Version 3 only.
  std::optional<std::string> class_name;  // raw bytes
  bool has_image = false;
  std::vector<Filter> filters;
  std::optional<std::uint8_t> blend_mode;  // present when the has-blend-mode flag is set
  std::optional<std::uint8_t> bitmap_cache;
  std::optional<std::uint8_t> visible;
  std::optional<Rgba> background_color;
  // CLIPACTIONS (versions 2 and 3), kept raw: everything after the fields above.
  std::vector<std::uint8_t> clip_actions;
  bool operator==(const PlaceObject&) const = default;
};

// RemoveObject (5): character id and depth; RemoveObject2 (28): depth only.
struct RemoveObject {
  std::uint16_t code = TagCode::RemoveObject;
  std::uint8_t version = 1;
  std::optional<std::uint16_t> character_id;
  std::uint16_t depth = 0;
  bool operator==(const RemoveObject&) const = default;
};

// SetBackgroundColor (9): an RGB delivered with alpha 255.
struct SetBackgroundColor {
  std::uint16_t code = TagCode::SetBackgroundColor;
  Rgba color;
  bool operator==(const SetBackgroundColor&) const = default;
};

// FrameLabel (43): the label (raw bytes) and the named-anchor flag byte, when present.
struct FrameLabel {
  std::uint16_t code = TagCode::FrameLabel;
  std::string name;
  bool named_anchor = false;
  bool operator==(const FrameLabel&) const = default;
};

}  // namespace kestrel::swf
