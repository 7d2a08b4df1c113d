#pragma once
// Record and tag-body parsers of the reader (internal to src/swf and its tests).
// Record parsers read from a Reader and leave it failed on damage; tag parsers return the
// tag or the text of what failed.

#include "swf/reader.h"
#include "swf/records.h"
#include "swf/shape.h"
#include "swf/tag.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::swf::detail {

Rect read_rect(Reader& r);
Matrix read_matrix(Reader& r);
CxForm read_cxform(Reader& r, bool with_alpha);
Rgba read_rgb(Reader& r);
Rgba read_rgba(Reader& r);
std::vector<Filter> read_filter_list(Reader& r);

// Shape version: 1 to 4 for DefineShape 1–4 (colours RGBA from 3, LINESTYLE2 at 4).
FillStyle read_fill_style(Reader& r, int shape_version);
LineStyle read_line_style(Reader& r, int shape_version);
ShapeStyles read_shape_styles(Reader& r, int shape_version);
ShapeWithStyle read_shape_with_style(Reader& r, int shape_version);
// SHAPE without style arrays (glyphs, morph edges); new styles in it fail the reader.
Shape read_shape(Reader& r);

MorphFillStyle read_morph_fill_style(Reader& r);
MorphLineStyle read_morph_line_style(Reader& r, int morph_version);

// Where one tag of a read list lies in its movie's decompressed body.
struct TagEntry {
  std::uint32_t offset = 0;  // of the tag's body in TagIndex::body
  std::uint32_t length = 0;
  std::uint16_t code = 0;
  // The body did not parse when the list was read (or went past a budget): the tag is delivered
  // as UnknownTag.
  bool unknown = false;
  // For a DefineSprite that parsed: its index in TagIndex::sprites.
  std::uint32_t sprite = 0;
};
static_assert(sizeof(TagEntry) <= 16);

// The entries of one sprite's own list.
struct SpriteRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// A read movie's tags: the decompressed body they lie in and one entry per tag. The entries of
// each list (root or sprite) are consecutive, so a list is a range of them.
struct TagIndex {
  Bytes body;
  std::vector<TagEntry> entries;
  std::vector<SpriteRange> sprites;
  std::uint8_t swf_version = 0;

  ByteSpan body_of(const TagEntry& e) const { return ByteSpan(body).subspan(e.offset, e.length); }
};

// Parses the tag at `i` of `index` into its struct (each call parses afresh).
Tag parse_entry(const std::shared_ptr<const TagIndex>& index, std::uint32_t i);

// What a tag parser may need besides its body.
struct TagContext {
  std::uint8_t swf_version = 0;
  int sprite_depth = 0;  // 0 for the root list
  std::vector<std::string>* warnings = nullptr;
  // Glyph entries still allowed to the text tags of this parse (shared with its sprites).
  std::uint64_t* text_glyphs_left = nullptr;
  // Tags still allowed to this parse (root and sprite lists together), and whether a list was
  // refused for going past them; both shared with its sprites, and set by every parse.
  std::uint64_t* tags_left = nullptr;
  bool* refused = nullptr;
  // Looked at every kStopCheckTags tags; once set the parse ends as refused, with `stopped` set.
  const std::atomic<bool>* stop = nullptr;
  bool* stopped = nullptr;
  // Tags looked at so far by this parse (shared with its sprites).
  std::uint64_t* seen = nullptr;
};

using TagResult = std::expected<Tag, std::string>;

// Parses one tag body for a recognised code. Not called for unknown codes, nor for sprites, which
// are read with their lists.
TagResult parse_tag_body(std::uint16_t code, ByteSpan body, const TagContext& ctx);

// The family parsers that parse_tag_body dispatches to; each handles the codes of its
// header (tags_*.h) and answers an error for any other code.
TagResult parse_shape_tag(std::uint16_t code, ByteSpan body);
TagResult parse_display_tag(std::uint16_t code, ByteSpan body);
TagResult parse_bitmap_tag(std::uint16_t code, ByteSpan body);
TagResult parse_text_tag(std::uint16_t code, ByteSpan body, const TagContext& ctx);
TagResult parse_button_tag(std::uint16_t code, ByteSpan body);
TagResult parse_media_tag(std::uint16_t code, ByteSpan body);
TagResult parse_script_tag(std::uint16_t code, ByteSpan body);

// Indexes a tag list lying inside `index.body` (the root list or a sprite's) into consecutive
// new entries of `index`, parsing each tag once to find whether it parses (its result is not
// kept) and adding the warnings; answers the list's range.
SpriteRange index_tag_list(ByteSpan list, const TagContext& ctx, TagIndex& index);

// Adds a warning, keeping at most kMaxWarnings of them (the last says how many were dropped).
void add_warning(std::vector<std::string>* warnings, std::string text);
inline constexpr std::size_t kMaxWarnings = 200;

// The reader's result as a TagResult: the tag when the reader is still ok, else its error.
template <class T>
TagResult finish(const Reader& r, T&& tag) {
  if (!r.ok()) return std::unexpected(r.error());
  return Tag(std::forward<T>(tag));
}

}  // namespace kestrel::swf::detail
