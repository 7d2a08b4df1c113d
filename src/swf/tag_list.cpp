// The tag table, the tag header walk and DefineSprite.

#include <fmt/format.h>

#include <array>

#include "swf/parse.h"
#include "swf/swf.h"

namespace kestrel::swf {

namespace {

enum class Family : std::uint8_t { None, Display, Shape, Bitmap, Text, Button, Media, Script, Sprite, Raw };

struct TagInfo {
  std::string_view name;
  Family family = Family::None;
};

constexpr std::size_t kTableSize = 94;

constexpr std::array<TagInfo, kTableSize> make_table() {
  std::array<TagInfo, kTableSize> t{};
  auto set = [&](std::uint16_t code, std::string_view name, Family f) { t[code] = {name, f}; };
  set(0, "End", Family::Display);
  set(1, "ShowFrame", Family::Display);
  set(2, "DefineShape", Family::Shape);
  set(4, "PlaceObject", Family::Display);
  set(5, "RemoveObject", Family::Display);
  set(6, "DefineBits", Family::Bitmap);
  set(7, "DefineButton", Family::Button);
  set(8, "JPEGTables", Family::Raw);
  set(9, "SetBackgroundColor", Family::Display);
  set(10, "DefineFont", Family::Text);
  set(11, "DefineText", Family::Text);
  set(12, "DoAction", Family::Script);
  set(13, "DefineFontInfo", Family::Raw);
  set(14, "DefineSound", Family::Media);
  set(15, "StartSound", Family::Media);
  set(17, "DefineButtonSound", Family::Raw);
  set(18, "SoundStreamHead", Family::Media);
  set(19, "SoundStreamBlock", Family::Media);
  set(20, "DefineBitsLossless", Family::Bitmap);
  set(21, "DefineBitsJPEG2", Family::Bitmap);
  set(22, "DefineShape2", Family::Shape);
  set(23, "DefineButtonCxform", Family::Raw);
  set(24, "Protect", Family::Raw);
  set(26, "PlaceObject2", Family::Display);
  set(28, "RemoveObject2", Family::Display);
  set(32, "DefineShape3", Family::Shape);
  set(33, "DefineText2", Family::Text);
  set(34, "DefineButton2", Family::Button);
  set(35, "DefineBitsJPEG3", Family::Bitmap);
  set(36, "DefineBitsLossless2", Family::Bitmap);
  set(37, "DefineEditText", Family::Text);
  set(39, "DefineSprite", Family::Sprite);
  set(41, "ProductInfo", Family::Raw);
  set(43, "FrameLabel", Family::Display);
  set(45, "SoundStreamHead2", Family::Media);
  set(46, "DefineMorphShape", Family::Shape);
  set(48, "DefineFont2", Family::Text);
  set(56, "ExportAssets", Family::Script);
  set(57, "ImportAssets", Family::Raw);
  set(58, "EnableDebugger", Family::Raw);
  set(59, "DoInitAction", Family::Script);
  set(60, "DefineVideoStream", Family::Media);
  set(61, "VideoFrame", Family::Media);
  set(62, "DefineFontInfo2", Family::Raw);
  set(63, "DebugID", Family::Raw);
  set(64, "EnableDebugger2", Family::Raw);
  set(65, "ScriptLimits", Family::Raw);
  set(66, "SetTabIndex", Family::Raw);
  set(69, "FileAttributes", Family::Script);
  set(70, "PlaceObject3", Family::Display);
  set(71, "ImportAssets2", Family::Raw);
  set(72, "DoABCDefine", Family::Script);
  set(73, "DefineFontAlignZones", Family::Raw);
  set(74, "CSMTextSettings", Family::Raw);
  set(75, "DefineFont3", Family::Text);
  set(76, "SymbolClass", Family::Script);
  set(77, "Metadata", Family::Script);
  set(78, "DefineScalingGrid", Family::Raw);
  set(82, "DoABC", Family::Script);
  set(83, "DefineShape4", Family::Shape);
  set(84, "DefineMorphShape2", Family::Shape);
  set(86, "DefineSceneAndFrameLabelData", Family::Raw);
  set(87, "DefineBinaryData", Family::Raw);
  set(88, "DefineFontName", Family::Raw);
  set(89, "StartSound2", Family::Media);
  set(90, "DefineBitsJPEG4", Family::Bitmap);
  set(91, "DefineFont4", Family::Text);
  set(93, "EnableTelemetry", Family::Raw);
  return t;
}

constexpr std::array<TagInfo, kTableSize> kTags = make_table();

Family family_of(std::uint16_t code) { return code < kTableSize ? kTags[code].family : Family::None; }

}  // namespace

std::string_view tag_name(std::uint16_t code) {
  return family_of(code) == Family::None ? std::string_view("Unknown") : kTags[code].name;
}

bool is_known_tag(std::uint16_t code) { return family_of(code) != Family::None; }

std::uint16_t Tag::code() const {
  return std::visit([](const auto& t) { return t.code; }, variant());
}

namespace detail {

void add_warning(std::vector<std::string>* warnings, std::string text) {
  if (!warnings) return;
  if (warnings->size() < kMaxWarnings) {
    warnings->push_back(std::move(text));
  } else if (warnings->size() == kMaxWarnings) {
    warnings->push_back("further warnings left out");
  }
}

namespace {

// DefineSprite: SpriteID UI16, FrameCount UI16, then a tag list of its own.
TagResult parse_define_sprite(ByteSpan body, const TagContext& ctx) {
  if (ctx.sprite_depth >= kMaxSpriteDepth) {
    return std::unexpected(fmt::format("sprite nested deeper than {} levels", kMaxSpriteDepth));
  }
  Reader r(body);
  DefineSprite t;
  t.id = r.read_u16();
  t.frame_count = r.read_u16();
  if (!r.ok()) return std::unexpected(r.error());
  TagContext inner = ctx;
  inner.sprite_depth = ctx.sprite_depth + 1;
  std::vector<std::string> inner_warnings;
  inner.warnings = &inner_warnings;
  parse_tag_list(r.rest_span(), inner, t.tags);
  for (auto& w : inner_warnings) add_warning(ctx.warnings, fmt::format("in sprite {}: {}", t.id, w));
  return Tag(std::move(t));
}

Tag make_tag(std::uint16_t code, ByteSpan body, std::size_t offset, const TagContext& ctx) {
  Family family = family_of(code);
  if (family == Family::None) return UnknownTag{code, Bytes(body.begin(), body.end())};
  TagResult result = family == Family::Sprite ? parse_define_sprite(body, ctx) : parse_tag_body(code, body, ctx);
  if (result) return std::move(*result);
  add_warning(ctx.warnings, fmt::format("{} ({}) at offset {}: {}; kept as unknown", kTags[code].name, code, offset,
                                        result.error()));
  return UnknownTag{code, Bytes(body.begin(), body.end())};
}

}  // namespace

TagResult parse_tag_body(std::uint16_t code, ByteSpan body, const TagContext& ctx) {
  switch (family_of(code)) {
    case Family::Display: return parse_display_tag(code, body);
    case Family::Shape: return parse_shape_tag(code, body);
    case Family::Bitmap: return parse_bitmap_tag(code, body);
    case Family::Text: return parse_text_tag(code, body, ctx);
    case Family::Button: return parse_button_tag(code, body);
    case Family::Media: return parse_media_tag(code, body);
    case Family::Script: return parse_script_tag(code, body);
    case Family::Sprite: return parse_define_sprite(body, ctx);
    case Family::Raw: return Tag(RawTag{code, Bytes(body.begin(), body.end())});
    case Family::None: break;
  }
  return std::unexpected(fmt::format("tag code {} is not recognised", code));
}

// Tag header: UI16 with the code in the high 10 bits and the length in the low 6; a length
// of 0x3F means a UI32 length follows. The list ends at its End tag (kept) or at the end of
// the data; a tag that runs past the data ends it early with a warning.
void parse_tag_list(ByteSpan body, const TagContext& ctx, std::vector<Tag>& out) {
  Reader r(body);
  while (!r.at_end()) {
    std::size_t offset = r.position();
    if (r.remaining() < 2) {
      add_warning(ctx.warnings, fmt::format("a stray byte at offset {} ends the tag list", offset));
      break;
    }
    std::uint16_t header = r.read_u16();
    std::uint16_t code = header >> 6;
    std::size_t length = header & 0x3F;
    if (length == 0x3F) {
      if (r.remaining() < 4) {
        add_warning(ctx.warnings, fmt::format("the header of tag {} ({}) at offset {} is cut short", tag_name(code),
                                              code, offset));
        break;
      }
      length = r.read_u32();
    }
    if (length > r.remaining()) {
      add_warning(ctx.warnings, fmt::format("tag {} ({}) at offset {} declares {} bytes but only {} remain; the list "
                                            "ends before it",
                                            tag_name(code), code, offset, length, r.remaining()));
      break;
    }
    out.push_back(make_tag(code, r.read_span(length), offset, ctx));
    if (code == 0) break;
  }
}

}  // namespace detail

ParseResult parse_tags(ByteSpan body, std::uint8_t version) {
  ParseResult result;
  detail::TagContext ctx;
  ctx.swf_version = version;
  ctx.warnings = &result.warnings;
  std::uint64_t text_glyphs_left = kMaxTextGlyphs;
  ctx.text_glyphs_left = &text_glyphs_left;
  detail::parse_tag_list(body, ctx, result.tags);
  return result;
}

}  // namespace kestrel::swf
