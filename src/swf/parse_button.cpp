// Button tags: DefineButton and DefineButton2 with their BUTTONRECORDs.

#include "swf/parse.h"

#include <fmt/format.h>

namespace kestrel::swf::detail {

namespace {

// BUTTONRECORD: ButtonReserved UB[2], ButtonHasBlendMode, ButtonHasFilterList,
// ButtonStateHitTest, ButtonStateDown, ButtonStateOver, ButtonStateUp UB[1],
// CharacterID UI16, PlaceDepth UI16, PlaceMatrix MATRIX; DefineButton2 adds
// CXFORMWITHALPHA, [FILTERLIST], [BlendMode UI8].
ButtonRecord read_button_record(Reader& r, std::uint8_t flags, int version) {
  ButtonRecord b;
  b.has_blend_mode = flags & 0x20;
  b.has_filter_list = flags & 0x10;
  b.state_hit_test = flags & 0x08;
  b.state_down = flags & 0x04;
  b.state_over = flags & 0x02;
  b.state_up = flags & 0x01;
  b.character_id = r.read_u16();
  b.depth = r.read_u16();
  b.matrix = read_matrix(r);
  if (version == 2) {
    b.color_transform = read_cxform(r, true);
    if (b.has_filter_list) b.filters = read_filter_list(r);
    if (b.has_blend_mode) b.blend_mode = r.read_u8();
  }
  return b;
}

// Button records up to their zero end byte.
void read_button_records(Reader& r, DefineButton& t) {
  while (r.ok()) {
    std::uint8_t flags = r.read_u8();
    if (!r.ok() || flags == 0) break;
    t.records.push_back(read_button_record(r, flags, t.version));
  }
}

// DefineButton: ButtonId UI16, BUTTONRECORD[] with end byte, actions to the end.
// DefineButton2: ButtonId UI16, Reserved UB[7], TrackAsMenu UB[1], ActionOffset UI16 (from
// its own position to the first BUTTONCONDACTION, 0 when there is none), BUTTONRECORD[]
// with end byte, BUTTONCONDACTION[] to the end.
TagResult parse_define_button(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  DefineButton t;
  t.code = code;
  t.version = code == TagCode::DefineButton2 ? 2 : 1;
  t.id = r.read_u16();
  if (t.version == 1) {
    read_button_records(r, t);
    t.actions = r.read_rest();
    return finish(r, std::move(t));
  }
  t.track_as_menu = r.read_u8() & 0x01;
  std::size_t offset_at = r.position();
  std::uint16_t action_offset = r.read_u16();
  read_button_records(r, t);
  if (!r.ok() || action_offset == 0) return finish(r, std::move(t));
  std::size_t actions_at = offset_at + action_offset;
  if (actions_at < r.position() || actions_at > body.size()) {
    return std::unexpected(fmt::format("button action offset {} lies outside the tag", action_offset));
  }
  t.actions.assign(body.begin() + static_cast<std::ptrdiff_t>(actions_at), body.end());
  return finish(r, std::move(t));
}

}  // namespace

TagResult parse_button_tag(std::uint16_t code, ByteSpan body) {
  switch (code) {
    case TagCode::DefineButton:
    case TagCode::DefineButton2: return parse_define_button(code, body);
    default: return std::unexpected(fmt::format("tag code {} is not a button tag", code));
  }
}

}  // namespace kestrel::swf::detail
