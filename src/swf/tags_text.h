#pragma once
// Font and text tags: DefineFont 1–4, DefineText 1–2, DefineEditText.

#include "swf/records.h"
#include "swf/shape.h"
#include "swf/tag_code.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::swf {

// DefineFont (10): glyph outlines only (codes come from DefineFontInfo).
struct DefineFont {
  std::uint16_t code = TagCode::DefineFont;
  std::uint16_t id = 0;
  std::vector<Shape> glyphs;
  bool operator==(const DefineFont&) const = default;
};

// KERNINGRECORD: two character codes and an adjustment in font units.
struct KerningRecord {
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::int16_t adjustment = 0;
  bool operator==(const KerningRecord&) const = default;
};

// The layout block of DefineFont2/3 (present when FontFlagsHasLayout is set).
struct FontLayout {
  std::uint16_t ascent = 0;
  std::uint16_t descent = 0;
  std::int16_t leading = 0;
  std::vector<std::int16_t> advances;  // one per glyph
  std::vector<Rect> bounds;            // one per glyph
  std::vector<KerningRecord> kerning;
  bool operator==(const FontLayout&) const = default;
};

// DefineFont2 (48, version 2) and DefineFont3 (75, version 3). Version 3 glyphs are in an
// em square of 20480 units instead of 1024; the reader leaves the coordinates as stored.
struct DefineFont2 {
  std::uint16_t code = TagCode::DefineFont2;
  std::uint8_t version = 2;
  std::uint16_t id = 0;
  bool has_layout = false;
  bool shift_jis = false;
  bool small_text = false;
  bool ansi = false;
  bool wide_offsets = false;
  bool wide_codes = false;
  bool italic = false;
  bool bold = false;
  std::uint8_t language = 0;
  std::string name;  // raw bytes
  std::vector<Shape> glyphs;
  std::vector<std::uint16_t> codes;  // one per glyph
  std::optional<FontLayout> layout;
  bool operator==(const DefineFont2&) const = default;
};

// DefineFont4 (91): CFF font data kept raw.
struct DefineFont4 {
  std::uint16_t code = TagCode::DefineFont4;
  std::uint16_t id = 0;
  bool has_font_data = false;
  bool italic = false;
  bool bold = false;
  std::string name;  // raw bytes
  std::vector<std::uint8_t> data;
  bool operator==(const DefineFont4&) const = default;
};

// GLYPHENTRY.
struct GlyphEntry {
  std::uint32_t index = 0;
  std::int32_t advance = 0;
  bool operator==(const GlyphEntry&) const = default;
};

// TEXTRECORD. The font id and height come together (StyleFlagsHasFont).
struct TextRecord {
  std::optional<std::uint16_t> font_id;
  std::optional<Rgba> color;  // RGB in DefineText (alpha 255), RGBA in DefineText2
  std::optional<std::int16_t> x_offset;
  std::optional<std::int16_t> y_offset;
  std::optional<std::uint16_t> height;  // twips
  std::vector<GlyphEntry> glyphs;
  bool operator==(const TextRecord&) const = default;
};

// DefineText (11, version 1) and DefineText2 (33, version 2).
struct DefineText {
  std::uint16_t code = TagCode::DefineText;
  std::uint8_t version = 1;
  std::uint16_t id = 0;
  Rect bounds;
  Matrix matrix;
  std::uint8_t glyph_bits = 0;
  std::uint8_t advance_bits = 0;
  std::vector<TextRecord> records;
  bool operator==(const DefineText&) const = default;
};

// DefineEditText (37): the sixteen flags and the fields they announce. Fields whose flag
// is clear keep their defaults.
struct DefineEditText {
  std::uint16_t code = TagCode::DefineEditText;
  std::uint16_t id = 0;
  Rect bounds;
  bool has_text = false;
  bool word_wrap = false;
  bool multiline = false;
  bool password = false;
  bool read_only = false;
  bool has_text_color = false;
  bool has_max_length = false;
  bool has_font = false;
  bool has_font_class = false;
  bool auto_size = false;
  bool has_layout = false;
  bool no_select = false;
  bool border = false;
  bool was_static = false;
  bool html = false;
  bool use_outlines = false;
  std::uint16_t font_id = 0;
  std::string font_class;  // raw bytes
  std::uint16_t font_height = 0;
  Rgba color;
  std::uint16_t max_length = 0;
  std::uint8_t align = 0;  // 0 left, 1 right, 2 centre, 3 justify
  std::uint16_t left_margin = 0;
  std::uint16_t right_margin = 0;
  std::uint16_t indent = 0;
  std::int16_t leading = 0;
  std::string variable_name;  // raw bytes
  std::string initial_text;   // raw bytes
  bool operator==(const DefineEditText&) const = default;
};

}  // namespace kestrel::swf
