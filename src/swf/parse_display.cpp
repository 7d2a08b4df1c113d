// Timeline control tags: End, ShowFrame, PlaceObject 1–3, RemoveObject 1–2,
// SetBackgroundColor, FrameLabel.

#include "swf/parse.h"

#include <fmt/format.h>

namespace kestrel::swf::detail {

namespace {

// PlaceObject: CharacterId UI16, Depth UI16, Matrix MATRIX, [ColorTransform CXFORM].
TagResult parse_place_object1(ByteSpan body) {
  Reader r(body);
  PlaceObject t;
  t.code = TagCode::PlaceObject;
  t.version = 1;
  t.character_id = r.read_u16();
  t.depth = r.read_u16();
  t.matrix = read_matrix(r);
  if (r.ok() && !r.at_end()) t.color_transform = read_cxform(r, false);
  return finish(r, std::move(t));
}

// PlaceObject2: flags UI8 (HasClipActions, HasClipDepth, HasName, HasRatio,
// HasColorTransform, HasMatrix, HasCharacter, Move), Depth UI16, [CharacterId UI16],
// [Matrix], [CXFORMWITHALPHA], [Ratio UI16], [Name STRING], [ClipDepth UI16], [CLIPACTIONS].
// PlaceObject3 adds a second flag byte (Reserved, OpaqueBackground, HasVisible, HasImage,
// HasClassName, HasCacheAsBitmap, HasBlendMode, HasFilterList), [ClassName STRING] after
// the depth, and after the clip depth [FILTERLIST], [BlendMode UI8], [BitmapCache UI8],
// [Visible UI8], [BackgroundColor RGBA].
TagResult parse_place_object23(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  PlaceObject t;
  t.code = code;
  t.version = code == TagCode::PlaceObject3 ? 3 : 2;
  std::uint8_t flags = r.read_u8();
  std::uint8_t flags2 = t.version == 3 ? r.read_u8() : 0;
  t.move = flags & 0x01;
  bool has_character = flags & 0x02;
  t.depth = r.read_u16();
  if (!r.ok()) return std::unexpected(r.error());
  if (!has_character && !t.move) return std::unexpected("PlaceObject with neither a character nor the move flag");
  t.has_image = flags2 & 0x10;
  if (flags2 & 0x08) t.class_name = r.read_string();
  if (has_character) t.character_id = r.read_u16();
  if (flags & 0x04) t.matrix = read_matrix(r);
  if (flags & 0x08) t.color_transform = read_cxform(r, true);
  if (flags & 0x10) t.ratio = r.read_u16();
  if (flags & 0x20) t.name = r.read_string();
  if (flags & 0x40) t.clip_depth = r.read_u16();
  if (flags2 & 0x01) t.filters = read_filter_list(r);
  if (flags2 & 0x02) t.blend_mode = r.read_u8();
  // Some writers set the cache flag without storing its byte at the end of the tag.
  if ((flags2 & 0x04) && r.has(1)) t.bitmap_cache = r.read_u8();
  if (flags2 & 0x20) t.visible = r.read_u8();
  if (flags2 & 0x40) t.background_color = read_rgba(r);
  if (flags & 0x80) {
    // CLIPACTIONS: Reserved UI16, AllEventFlags, records, end flag; at least 6 bytes.
    if (r.ok() && r.remaining() < 6) r.fail("clip actions cut short");
    t.clip_actions = r.read_rest();
  }
  return finish(r, std::move(t));
}

// RemoveObject: CharacterId UI16, Depth UI16. RemoveObject2: Depth UI16.
TagResult parse_remove_object(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  RemoveObject t;
  t.code = code;
  t.version = code == TagCode::RemoveObject2 ? 2 : 1;
  if (t.version == 1) t.character_id = r.read_u16();
  t.depth = r.read_u16();
  return finish(r, std::move(t));
}

// SetBackgroundColor: BackgroundColor RGB.
TagResult parse_set_background_color(ByteSpan body) {
  Reader r(body);
  SetBackgroundColor t;
  t.color = read_rgb(r);
  return finish(r, std::move(t));
}

// FrameLabel: Name STRING, [NamedAnchorFlag UI8].
TagResult parse_frame_label(ByteSpan body) {
  Reader r(body);
  FrameLabel t;
  t.name = r.read_string();
  if (r.ok() && !r.at_end()) t.named_anchor = r.read_u8() != 0;
  return finish(r, std::move(t));
}

}  // namespace

TagResult parse_display_tag(std::uint16_t code, ByteSpan body) {
  switch (code) {
    case TagCode::End: return Tag(End{});
    case TagCode::ShowFrame: return Tag(ShowFrame{});
    case TagCode::PlaceObject: return parse_place_object1(body);
    case TagCode::PlaceObject2:
    case TagCode::PlaceObject3: return parse_place_object23(code, body);
    case TagCode::RemoveObject:
    case TagCode::RemoveObject2: return parse_remove_object(code, body);
    case TagCode::SetBackgroundColor: return parse_set_background_color(body);
    case TagCode::FrameLabel: return parse_frame_label(body);
    default: return std::unexpected(fmt::format("tag code {} is not a display tag", code));
  }
}

}  // namespace kestrel::swf::detail
