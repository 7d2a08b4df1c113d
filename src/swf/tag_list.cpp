// The tag table, the tag header walk and DefineSprite.

#include "swf/parse.h"
#include "swf/swf.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kestrel::swf {

namespace {

enum class Family : std::uint8_t { None, Display, Shape, Bitmap, Text, Button, Media, Script, Sprite, Raw };

struct TagInfo {
  std::string_view name;
  Family family = Family::None;
};

// One past the highest code the reader knows.
constexpr std::size_t kTableSize = std::size_t{TagCode::EnableTelemetry} + 1;

constexpr std::array<TagInfo, kTableSize> make_table() {
  std::array<TagInfo, kTableSize> t{};
  auto set = [&](std::uint16_t code, std::string_view name, Family f) { t[code] = {name, f}; };
  set(TagCode::End, "End", Family::Display);
  set(TagCode::ShowFrame, "ShowFrame", Family::Display);
  set(TagCode::DefineShape, "DefineShape", Family::Shape);
  set(TagCode::PlaceObject, "PlaceObject", Family::Display);
  set(TagCode::RemoveObject, "RemoveObject", Family::Display);
  set(TagCode::DefineBits, "DefineBits", Family::Bitmap);
  set(TagCode::DefineButton, "DefineButton", Family::Button);
  set(TagCode::JpegTables, "JPEGTables", Family::Raw);
  set(TagCode::SetBackgroundColor, "SetBackgroundColor", Family::Display);
  set(TagCode::DefineFont, "DefineFont", Family::Text);
  set(TagCode::DefineText, "DefineText", Family::Text);
  set(TagCode::DoAction, "DoAction", Family::Script);
  set(TagCode::DefineFontInfo, "DefineFontInfo", Family::Raw);
  set(TagCode::DefineSound, "DefineSound", Family::Media);
  set(TagCode::StartSound, "StartSound", Family::Media);
  set(TagCode::DefineButtonSound, "DefineButtonSound", Family::Raw);
  set(TagCode::SoundStreamHead, "SoundStreamHead", Family::Media);
  set(TagCode::SoundStreamBlock, "SoundStreamBlock", Family::Media);
  set(TagCode::DefineBitsLossless, "DefineBitsLossless", Family::Bitmap);
  set(TagCode::DefineBitsJpeg2, "DefineBitsJPEG2", Family::Bitmap);
  set(TagCode::DefineShape2, "DefineShape2", Family::Shape);
  set(TagCode::DefineButtonCxform, "DefineButtonCxform", Family::Raw);
  set(TagCode::Protect, "Protect", Family::Raw);
  set(TagCode::PlaceObject2, "PlaceObject2", Family::Display);
  set(TagCode::RemoveObject2, "RemoveObject2", Family::Display);
  set(TagCode::DefineShape3, "DefineShape3", Family::Shape);
  set(TagCode::DefineText2, "DefineText2", Family::Text);
  set(TagCode::DefineButton2, "DefineButton2", Family::Button);
  set(TagCode::DefineBitsJpeg3, "DefineBitsJPEG3", Family::Bitmap);
  set(TagCode::DefineBitsLossless2, "DefineBitsLossless2", Family::Bitmap);
  set(TagCode::DefineEditText, "DefineEditText", Family::Text);
  set(TagCode::DefineSprite, "DefineSprite", Family::Sprite);
  set(TagCode::ProductInfo, "ProductInfo", Family::Raw);
  set(TagCode::FrameLabel, "FrameLabel", Family::Display);
  set(TagCode::SoundStreamHead2, "SoundStreamHead2", Family::Media);
  set(TagCode::DefineMorphShape, "DefineMorphShape", Family::Shape);
  set(TagCode::DefineFont2, "DefineFont2", Family::Text);
  set(TagCode::ExportAssets, "ExportAssets", Family::Script);
  set(TagCode::ImportAssets, "ImportAssets", Family::Raw);
  set(TagCode::EnableDebugger, "EnableDebugger", Family::Raw);
  set(TagCode::DoInitAction, "DoInitAction", Family::Script);
  set(TagCode::DefineVideoStream, "DefineVideoStream", Family::Media);
  set(TagCode::VideoFrame, "VideoFrame", Family::Media);
  set(TagCode::DefineFontInfo2, "DefineFontInfo2", Family::Raw);
  set(TagCode::DebugId, "DebugID", Family::Raw);
  set(TagCode::EnableDebugger2, "EnableDebugger2", Family::Raw);
  set(TagCode::ScriptLimits, "ScriptLimits", Family::Raw);
  set(TagCode::SetTabIndex, "SetTabIndex", Family::Raw);
  set(TagCode::FileAttributes, "FileAttributes", Family::Script);
  set(TagCode::PlaceObject3, "PlaceObject3", Family::Display);
  set(TagCode::ImportAssets2, "ImportAssets2", Family::Raw);
  set(TagCode::DoAbcDefine, "DoABCDefine", Family::Script);
  set(TagCode::DefineFontAlignZones, "DefineFontAlignZones", Family::Raw);
  set(TagCode::CsmTextSettings, "CSMTextSettings", Family::Raw);
  set(TagCode::DefineFont3, "DefineFont3", Family::Text);
  set(TagCode::SymbolClass, "SymbolClass", Family::Script);
  set(TagCode::Metadata, "Metadata", Family::Script);
  set(TagCode::DefineScalingGrid, "DefineScalingGrid", Family::Raw);
  set(TagCode::DoAbc, "DoABC", Family::Script);
  set(TagCode::DefineShape4, "DefineShape4", Family::Shape);
  set(TagCode::DefineMorphShape2, "DefineMorphShape2", Family::Shape);
  set(TagCode::DefineSceneAndFrameLabelData, "DefineSceneAndFrameLabelData", Family::Raw);
  set(TagCode::DefineBinaryData, "DefineBinaryData", Family::Raw);
  set(TagCode::DefineFontName, "DefineFontName", Family::Raw);
  set(TagCode::StartSound2, "StartSound2", Family::Media);
  set(TagCode::DefineBitsJpeg4, "DefineBitsJPEG4", Family::Bitmap);
  set(TagCode::DefineFont4, "DefineFont4", Family::Text);
  set(TagCode::EnableTelemetry, "EnableTelemetry", Family::Raw);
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
struct SpriteHead {
  std::uint16_t id = 0;
  std::uint16_t frame_count = 0;
  ByteSpan list;
};

std::expected<SpriteHead, std::string> read_sprite_head(ByteSpan body, int sprite_depth) {
  if (sprite_depth >= kMaxSpriteDepth) {
    return std::unexpected(fmt::format("sprite nested deeper than {} levels", kMaxSpriteDepth));
  }
  Reader r(body);
  SpriteHead head;
  head.id = r.read_u16();
  head.frame_count = r.read_u16();
  if (!r.ok()) return std::unexpected(r.error());
  head.list = r.rest_span();
  return head;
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
    // A sprite is indexed with its list (check_tag) and built from the index (parse_entry).
    case Family::Sprite: return std::unexpected(std::string("a sprite is read with its tag list"));
    case Family::Raw: return Tag(RawTag{code, Bytes(body.begin(), body.end())});
    case Family::None: break;
  }
  return std::unexpected(fmt::format("tag code {} is not recognised", code));
}

namespace {

struct TagHeader {
  std::uint16_t code = 0;
  std::size_t offset = 0;  // of the header in its list
  ByteSpan body;
};

// Tag header: UI16 with the code in the high 10 bits and the length in the low 6; a length
// of 0x3F means a UI32 length follows. Reads the next header and body, or answers the text of
// what ends the list early (a stray byte, a cut header, a body that runs past the data).
std::expected<TagHeader, std::string> next_tag(Reader& r) {
  TagHeader t;
  t.offset = r.position();
  if (r.remaining() < 2) return std::unexpected(fmt::format("a stray byte at offset {} ends the tag list", t.offset));
  const std::uint16_t header = r.read_u16();
  t.code = header >> 6;
  std::size_t length = header & 0x3F;
  if (length == 0x3F) {
    if (r.remaining() < 4) {
      return std::unexpected(
          fmt::format("the header of tag {} ({}) at offset {} is cut short", tag_name(t.code), t.code, t.offset));
    }
    length = r.read_u32();
  }
  if (length > r.remaining()) {
    return std::unexpected(
        fmt::format("tag {} ({}) at offset {} declares {} bytes but only {} remain; the list "
                    "ends before it",
                    tag_name(t.code), t.code, t.offset, length, r.remaining()));
  }
  t.body = r.read_span(length);
  return t;
}

// The number of tags parse_tag_list will deliver from `body`, found from the headers alone,
// counting no further than `limit` + 1.
std::uint64_t count_tags(ByteSpan body, std::uint64_t limit) {
  Reader r(body);
  std::uint64_t count = 0;
  while (!r.at_end() && count <= limit) {
    auto tag = next_tag(r);
    if (!tag) break;
    ++count;
    if (tag->code == TagCode::End) break;
  }
  return count;
}

}  // namespace

Tag parse_entry(const std::shared_ptr<const TagIndex>& index, std::uint32_t i) {
  const TagEntry& e = index->entries[i];
  const ByteSpan body = index->body_of(e);
  if (e.unknown) return UnknownTag{e.code, Bytes(body.begin(), body.end())};
  if (family_of(e.code) == Family::Sprite) {
    // Its head read when the list was indexed (else it would be unknown), so it reads again.
    const SpriteRange range = index->sprites[e.sprite];
    const auto head = read_sprite_head(body, 0);
    return DefineSprite{TagCode::DefineSprite, head->id, head->frame_count, TagList(index, range.first, range.count)};
  }
  // The tag parsed when the list was read, so it parses again; its text budget was taken then.
  TagContext ctx;
  ctx.swf_version = index->swf_version;
  TagResult result = parse_tag_body(e.code, body, ctx);
  if (result) return std::move(*result);
  return UnknownTag{e.code, Bytes(body.begin(), body.end())};
}

namespace {

bool stop_now(const TagContext& ctx) {
  if (ctx.stop == nullptr || ctx.seen == nullptr) return false;
  if (++*ctx.seen % kStopCheckTags != 0 || !ctx.stop->load(std::memory_order_relaxed)) return false;
  *ctx.stopped = true;
  *ctx.refused = true;
  return true;
}

// Parses the tag of `entry` once, marking it unknown (with a warning) when it does not parse; a
// sprite's own list is indexed after it.
void check_tag(std::uint32_t at, ByteSpan body, std::size_t offset, const TagContext& ctx, TagIndex& index) {
  const std::uint16_t code = index.entries[at].code;
  const Family family = family_of(code);
  if (family == Family::None) {
    index.entries[at].unknown = true;
    return;
  }
  if (family == Family::Raw) return;  // kept as its bytes, which always parse
  std::string error;
  if (family == Family::Sprite) {
    auto head = read_sprite_head(body, ctx.sprite_depth);
    if (head) {
      TagContext inner = ctx;
      inner.sprite_depth = ctx.sprite_depth + 1;
      std::vector<std::string> inner_warnings;
      inner.warnings = &inner_warnings;
      const SpriteRange range = index_tag_list(head->list, inner, index);
      index.entries[at].sprite = static_cast<std::uint32_t>(index.sprites.size());
      index.sprites.push_back(range);
      for (auto& w : inner_warnings) add_warning(ctx.warnings, fmt::format("in sprite {}: {}", head->id, w));
      return;
    }
    error = std::move(head.error());
  } else {
    TagResult result = parse_tag_body(code, body, ctx);
    if (result) return;
    error = std::move(result.error());
  }
  index.entries[at].unknown = true;
  add_warning(ctx.warnings,
              fmt::format("{} ({}) at offset {}: {}; kept as unknown", kTags[code].name, code, offset, error));
}

}  // namespace

// The list ends at its End tag (kept) or at the end of the data; a tag that runs past the data
// ends it early with a warning. Its tags are counted before any is parsed: a list that would
// take the parse past its tag budget is refused whole, before anything is stored for it, and
// the others take exactly their number of entries, consecutive, before any sprite's list.
SpriteRange index_tag_list(ByteSpan list, const TagContext& ctx, TagIndex& index) {
  if (*ctx.refused) return {};
  const std::uint64_t count = count_tags(list, *ctx.tags_left);
  if (count > *ctx.tags_left) {
    *ctx.refused = true;
    return {};
  }
  *ctx.tags_left -= count;
  const auto first = static_cast<std::uint32_t>(index.entries.size());
  index.entries.resize(first + count);
  Reader r(list);
  std::uint32_t at = first;
  while (!r.at_end()) {
    auto tag = next_tag(r);
    if (!tag) {
      add_warning(ctx.warnings, std::move(tag.error()));
      break;
    }
    if (at == first + count) break;  // never: the count walked the same headers
    TagEntry& e = index.entries[at];
    e.code = tag->code;
    e.offset = static_cast<std::uint32_t>(tag->body.data() - index.body.data());
    e.length = static_cast<std::uint32_t>(tag->body.size());
    check_tag(at, tag->body, tag->offset, ctx, index);
    ++at;
    if (*ctx.refused) return {};
    if (stop_now(ctx)) return {};
    if (tag->code == TagCode::End) break;
  }
  return {first, at - first};
}

}  // namespace detail

namespace {

ParseResult parse_index(std::shared_ptr<detail::TagIndex> index, std::uint64_t max_tags,
                        const std::atomic<bool>* stop) {
  ParseResult result;
  // Offsets into the body are 32-bit; a body is far below that (kMaxDecompressedSize).
  if (index->body.size() > UINT32_MAX) {
    result.refused = fmt::format("the tag body of {} bytes is too large", index->body.size());
    return result;
  }
  detail::TagContext ctx;
  ctx.swf_version = index->swf_version;
  ctx.warnings = &result.warnings;
  std::uint64_t text_glyphs_left = kMaxTextGlyphs;
  ctx.text_glyphs_left = &text_glyphs_left;
  std::uint64_t tags_left = std::min<std::uint64_t>(max_tags, UINT32_MAX - 1);
  bool refused = false;
  bool stopped = false;
  std::uint64_t seen = 0;
  ctx.tags_left = &tags_left;
  ctx.refused = &refused;
  ctx.stop = stop;
  ctx.stopped = &stopped;
  ctx.seen = &seen;
  const detail::SpriteRange root = detail::index_tag_list(index->body, ctx, *index);
  if (stopped) {
    result.refused = std::string(kParseStopped);
  } else if (refused) {
    result.refused = fmt::format("the movie holds more than {} tags", max_tags);
  } else {
    result.tags = TagList(std::move(index), root.first, root.count);
  }
  return result;
}

}  // namespace

ParseResult parse_tags(ByteSpan body, std::uint8_t version, std::uint64_t max_tags, const std::atomic<bool>* stop) {
  return parse_tags(Bytes(body.begin(), body.end()), version, max_tags, stop);
}

ParseResult parse_tags(Bytes&& body, std::uint8_t version, std::uint64_t max_tags, const std::atomic<bool>* stop) {
  auto index = std::make_shared<detail::TagIndex>();
  index->body = std::move(body);
  index->swf_version = version;
  return parse_index(std::move(index), max_tags, stop);
}

}  // namespace kestrel::swf
