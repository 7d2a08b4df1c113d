#pragma once
// Tag: one parsed SWF tag, a variant of the tag structs. Every struct keeps the tag code it
// was read from and, for tags with several versions, the version, so that later versions
// arrive in the form of the first (DefineShape 1–4 as DefineShape, PlaceObject 1–3 as
// PlaceObject, DefineFont3 as DefineFont2, ...).

#include "swf/tags_bitmap.h"
#include "swf/tags_button.h"
#include "swf/tags_display.h"
#include "swf/tags_media.h"
#include "swf/tags_script.h"
#include "swf/tags_shape.h"
#include "swf/tags_text.h"

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrel::swf {

// A recognised tag whose body is kept raw: JPEGTables, DefineFontInfo 1–2, DefineFontName,
// DefineFontAlignZones, CSMTextSettings, DefineButtonCxform, DefineButtonSound,
// ImportAssets 1–2, Protect, EnableDebugger 1–2, ScriptLimits, SetTabIndex, ProductInfo,
// DebugID, DefineSceneAndFrameLabelData, DefineBinaryData, DefineScalingGrid,
// EnableTelemetry.
struct RawTag {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const RawTag&) const = default;
};

// A tag the reader does not know (code 3 among them), or one whose body did not parse,
// or a sprite nested too deep: its code and body bytes as stored.
struct UnknownTag {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const UnknownTag&) const = default;
};

struct Tag;

// DefineSprite (39): its own tag list, which runs to its End tag (kept) or the end of the
// tag's bytes.
struct DefineSprite {
  std::uint16_t code = TagCode::DefineSprite;
  std::uint16_t id = 0;
  std::uint16_t frame_count = 0;
  std::vector<Tag> tags;
  bool operator==(const DefineSprite&) const;
};

using TagVariant =
    std::variant<UnknownTag, RawTag, End, ShowFrame, DefineShape, DefineMorphShape, PlaceObject, RemoveObject,
                 SetBackgroundColor, FrameLabel, DefineBits, DefineBitsLossless, DefineSprite, DefineFont, DefineFont2,
                 DefineFont4, DefineText, DefineEditText, DefineButton, DefineVideoStream, VideoFrame, DefineSound,
                 SoundStreamHead, SoundStreamBlock, StartSound, DoAction, DoInitAction, DoAbc, ExportAssets,
                 SymbolClass, FileAttributes, Metadata>;

struct Tag : TagVariant {
  using TagVariant::TagVariant;
  using TagVariant::operator=;
  const TagVariant& variant() const { return *this; }
  TagVariant& variant() { return *this; }
  // The tag code the tag was read from (or will be written with).
  std::uint16_t code() const;
  bool is_unknown() const { return std::holds_alternative<UnknownTag>(variant()); }
};

inline bool DefineSprite::operator==(const DefineSprite& o) const {
  return code == o.code && id == o.id && frame_count == o.frame_count && tags == o.tags;
}

// The standard name of a tag code ("DefineShape3", "PlaceObject2"); "Unknown" for a code
// the reader does not recognise (3 among them).
std::string_view tag_name(std::uint16_t code);
// True when the reader recognises the code (delivers it as something other than UnknownTag
// when its body parses).
bool is_known_tag(std::uint16_t code);

}  // namespace kestrel::swf
