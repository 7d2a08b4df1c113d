// Font and text tags: DefineFont 1–4, DefineText 1–2, DefineEditText.

#include "swf/parse.h"
#include "swf/swf.h"

#include <fmt/format.h>

namespace kestrel::swf::detail {

namespace {

// Glyph i of a font spans offsets[i] to offsets[i + 1] (the last one to `end`), all
// relative to `table`. Each glyph is parsed from its own span so that one glyph's damage
// cannot shift the others.
std::vector<Shape> read_glyphs(Reader& r, ByteSpan table, const std::vector<std::uint32_t>& offsets, std::size_t end) {
  std::vector<Shape> glyphs;
  glyphs.reserve(offsets.size());
  for (std::size_t i = 0; i < offsets.size() && r.ok(); ++i) {
    std::size_t from = offsets[i];
    std::size_t to = i + 1 < offsets.size() ? offsets[i + 1] : end;
    if (from > to || to > table.size()) {
      r.fail(fmt::format("glyph {} offset {} lies outside its table", i, from));
      break;
    }
    Reader g(table.subspan(from, to - from));
    glyphs.push_back(read_shape(g));
    if (!g.ok()) r.fail(fmt::format("glyph {}: {}", i, g.error()));
  }
  return glyphs;
}

// DefineFont: FontID UI16, OffsetTable UI16[n] (n = first offset / 2), GlyphShapeTable
// SHAPE[n]; offsets count from the start of the offset table.
TagResult parse_define_font1(ByteSpan body) {
  Reader r(body);
  DefineFont t;
  t.id = r.read_u16();
  if (!r.ok() || r.at_end()) return finish(r, std::move(t));
  ByteSpan table = body.subspan(r.position());
  std::uint16_t first = r.read_u16();
  if (r.ok() && (first % 2 != 0 || first == 0 || first > table.size())) {
    r.fail(fmt::format("glyph offset table of {} bytes does not fit", first));
  }
  std::vector<std::uint32_t> offsets{first};
  for (std::size_t i = 1; i < first / 2u && r.ok(); ++i) offsets.push_back(r.read_u16());
  t.glyphs = read_glyphs(r, table, offsets, table.size());
  return finish(r, std::move(t));
}

// KERNINGRECORD: FontKerningCode1, FontKerningCode2 (UI16 with wide codes, else UI8),
// FontKerningAdjustment SI16.
KerningRecord read_kerning_record(Reader& r, bool wide_codes) {
  KerningRecord k;
  k.left = wide_codes ? r.read_u16() : r.read_u8();
  k.right = wide_codes ? r.read_u16() : r.read_u8();
  k.adjustment = r.read_i16();
  return k;
}

// Layout block: FontAscent UI16, FontDescent UI16, FontLeading SI16, FontAdvanceTable
// SI16[n], FontBoundsTable RECT[n], KerningCount UI16, KERNINGRECORD[count].
FontLayout read_font_layout(Reader& r, std::size_t glyphs, bool wide_codes) {
  FontLayout l;
  l.ascent = r.read_u16();
  l.descent = r.read_u16();
  l.leading = r.read_i16();
  l.advances.reserve(std::min(glyphs, r.remaining() / 2));
  for (std::size_t i = 0; i < glyphs && r.ok(); ++i) l.advances.push_back(r.read_i16());
  l.bounds.reserve(std::min(glyphs, r.remaining()));
  for (std::size_t i = 0; i < glyphs && r.ok(); ++i) l.bounds.push_back(read_rect(r));
  std::size_t kerning = r.read_u16();
  l.kerning.reserve(std::min(kerning, r.remaining() / 4));
  for (std::size_t i = 0; i < kerning && r.ok(); ++i) l.kerning.push_back(read_kerning_record(r, wide_codes));
  return l;
}

// DefineFont2/3: FontID UI16, flags UI8 (HasLayout, ShiftJIS, SmallText, ANSI, WideOffsets,
// WideCodes, Italic, Bold), LanguageCode UI8, FontNameLen UI8, FontName, NumGlyphs UI16,
// OffsetTable[n] and CodeTableOffset (UI32 with wide offsets, else UI16), GlyphShapeTable
// SHAPE[n], CodeTable[n] (UI16 with wide codes, else UI8), [layout block].
TagResult parse_define_font23(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  DefineFont2 t;
  t.code = code;
  t.version = code == TagCode::DefineFont3 ? 3 : 2;
  t.id = r.read_u16();
  std::uint8_t flags = r.read_u8();
  t.has_layout = flags & 0x80;
  t.shift_jis = flags & 0x40;
  t.small_text = flags & 0x20;
  t.ansi = flags & 0x10;
  t.wide_offsets = flags & 0x08;
  t.wide_codes = flags & 0x04;
  t.italic = flags & 0x02;
  t.bold = flags & 0x01;
  t.language = r.read_u8();
  t.name = r.read_pascal_string();
  // Many writers count a terminating NUL in the name's length.
  while (!t.name.empty() && t.name.back() == '\0') t.name.pop_back();
  std::size_t n = r.read_u16();
  if (!r.ok()) return std::unexpected(r.error());
  std::size_t offset_width = t.wide_offsets ? 4 : 2;
  ByteSpan table = body.subspan(r.position());
  auto read_offset = [&] { return t.wide_offsets ? r.read_u32() : r.read_u16(); };
  if (n == 0) {
    // A font without glyphs (a device font) may still store its code-table offset and
    // a layout block.
    if (r.remaining() >= offset_width) {
      std::uint32_t code_table = read_offset();
      if (code_table > table.size()) r.fail(fmt::format("code table offset {} lies outside the tag", code_table));
    }
    if (t.has_layout && r.ok() && r.remaining() >= 8) t.layout = read_font_layout(r, 0, t.wide_codes);
    return finish(r, std::move(t));
  }
  if (n * offset_width > r.remaining())
    return std::unexpected(fmt::format("offset table of {} glyphs does not fit", n));
  std::vector<std::uint32_t> offsets(n);
  for (auto& o : offsets) o = read_offset();
  std::uint32_t code_table = read_offset();
  if (r.ok() && code_table > table.size()) {
    r.fail(fmt::format("code table offset {} lies outside the tag", code_table));
  }
  if (r.ok()) t.glyphs = read_glyphs(r, table, offsets, code_table);
  if (!r.ok()) return std::unexpected(r.error());
  r = Reader(table.subspan(code_table));
  t.codes.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) t.codes.push_back(t.wide_codes ? r.read_u16() : r.read_u8());
  if (t.has_layout) t.layout = read_font_layout(r, n, t.wide_codes);
  return finish(r, std::move(t));
}

// DefineFont4: FontID UI16, flags UI8 (Reserved UB[5], HasFontData, Italic, Bold),
// FontName STRING, FontData to the end.
TagResult parse_define_font4(ByteSpan body) {
  Reader r(body);
  DefineFont4 t;
  t.id = r.read_u16();
  std::uint8_t flags = r.read_u8();
  t.has_font_data = flags & 0x04;
  t.italic = flags & 0x02;
  t.bold = flags & 0x01;
  t.name = r.read_string();
  t.data = r.read_rest();
  return finish(r, std::move(t));
}

// TEXTRECORD: TextRecordType UB[1] (1), Reserved UB[3], HasFont, HasColor, HasYOffset,
// HasXOffset UB[1], [FontID UI16], [TextColor RGB or RGBA], [XOffset SI16], [YOffset SI16],
// [TextHeight UI16], GlyphCount UI8, GLYPHENTRY[count] (GlyphIndex UB[GlyphBits],
// GlyphAdvance SB[AdvanceBits]), byte aligned.
TextRecord read_text_record(Reader& r, std::uint8_t flags, const DefineText& t) {
  TextRecord rec;
  if (flags & 0x08) rec.font_id = r.read_u16();
  if (flags & 0x04) rec.color = t.version == 2 ? read_rgba(r) : read_rgb(r);
  if (flags & 0x01) rec.x_offset = r.read_i16();
  if (flags & 0x02) rec.y_offset = r.read_i16();
  if (flags & 0x08) rec.height = r.read_u16();
  std::uint8_t count = r.read_u8();
  // Entries of zero bits would let two bytes stand for 255 glyphs.
  if (count && t.glyph_bits + t.advance_bits == 0) r.fail("glyph entries of 0 bits");
  rec.glyphs.reserve(count);
  for (unsigned i = 0; i < count && r.ok(); ++i) {
    GlyphEntry g;
    g.index = r.read_ubits(t.glyph_bits);
    g.advance = r.read_sbits(t.advance_bits);
    rec.glyphs.push_back(g);
  }
  r.align();
  return rec;
}

// DefineText 1–2: CharacterID UI16, TextBounds RECT, TextMatrix MATRIX, GlyphBits UI8,
// AdvanceBits UI8, TEXTRECORD[] ended by a zero byte.
// `glyphs_left` (none: unbounded) is what the movie still allows; the tag's entries are taken
// from it only when the tag is whole.
TagResult parse_define_text(std::uint16_t code, ByteSpan body, std::uint64_t* glyphs_left) {
  Reader r(body);
  DefineText t;
  t.code = code;
  t.version = code == TagCode::DefineText2 ? 2 : 1;
  t.id = r.read_u16();
  t.bounds = read_rect(r);
  t.matrix = read_matrix(r);
  t.glyph_bits = r.read_u8();
  t.advance_bits = r.read_u8();
  if (r.ok() && (t.glyph_bits > 32 || t.advance_bits > 32)) {
    r.fail(fmt::format("glyph bits {} / advance bits {} exceed 32", t.glyph_bits, t.advance_bits));
  }
  // A list that runs to the end of the tag without its zero byte is accepted.
  std::uint64_t glyphs = 0;
  while (r.ok() && !r.at_end()) {
    std::uint8_t flags = r.read_u8();
    if (flags == 0) break;
    if (!(flags & 0x80)) {
      r.fail(fmt::format("text record type byte 0x{:02x}", flags));
      break;
    }
    t.records.push_back(read_text_record(r, flags, t));
    glyphs += t.records.back().glyphs.size();
    if (glyphs_left && glyphs > *glyphs_left) {
      r.fail(fmt::format("the movie's texts hold more than {} glyph entries", kMaxTextGlyphs));
      break;
    }
  }
  if (r.ok() && glyphs_left) *glyphs_left -= glyphs;
  return finish(r, std::move(t));
}

// DefineEditText: CharacterID UI16, Bounds RECT, flags UB[16] (HasText, WordWrap, Multiline,
// Password, ReadOnly, HasTextColor, HasMaxLength, HasFont, HasFontClass, AutoSize,
// HasLayout, NoSelect, Border, WasStatic, HTML, UseOutlines), [FontID UI16],
// [FontClass STRING], [FontHeight UI16], [TextColor RGBA], [MaxLength UI16], [Align UI8,
// LeftMargin, RightMargin, Indent UI16, Leading SI16], VariableName STRING,
// [InitialText STRING].
TagResult parse_define_edit_text(ByteSpan body) {
  Reader r(body);
  DefineEditText t;
  t.id = r.read_u16();
  t.bounds = read_rect(r);
  std::uint8_t f1 = r.read_u8();
  std::uint8_t f2 = r.read_u8();
  t.has_text = f1 & 0x80;
  t.word_wrap = f1 & 0x40;
  t.multiline = f1 & 0x20;
  t.password = f1 & 0x10;
  t.read_only = f1 & 0x08;
  t.has_text_color = f1 & 0x04;
  t.has_max_length = f1 & 0x02;
  t.has_font = f1 & 0x01;
  t.has_font_class = f2 & 0x80;
  t.auto_size = f2 & 0x40;
  t.has_layout = f2 & 0x20;
  t.no_select = f2 & 0x10;
  t.border = f2 & 0x08;
  t.was_static = f2 & 0x04;
  t.html = f2 & 0x02;
  t.use_outlines = f2 & 0x01;
  if (t.has_font) t.font_id = r.read_u16();
  if (t.has_font_class) t.font_class = r.read_string();
  if (t.has_font || t.has_font_class) t.font_height = r.read_u16();
  if (t.has_text_color) t.color = read_rgba(r);
  if (t.has_max_length) t.max_length = r.read_u16();
  if (t.has_layout) {
    t.align = r.read_u8();
    t.left_margin = r.read_u16();
    t.right_margin = r.read_u16();
    t.indent = r.read_u16();
    t.leading = r.read_i16();
  }
  t.variable_name = r.read_string();
  if (t.has_text) t.initial_text = r.read_string();
  return finish(r, std::move(t));
}

}  // namespace

TagResult parse_text_tag(std::uint16_t code, ByteSpan body, const TagContext& ctx) {
  switch (code) {
    case TagCode::DefineFont: return parse_define_font1(body);
    case TagCode::DefineFont2:
    case TagCode::DefineFont3: return parse_define_font23(code, body);
    case TagCode::DefineFont4: return parse_define_font4(body);
    case TagCode::DefineText:
    case TagCode::DefineText2: return parse_define_text(code, body, ctx.text_glyphs_left);
    case TagCode::DefineEditText: return parse_define_edit_text(body);
    default: return std::unexpected(fmt::format("tag code {} is not a text tag", code));
  }
}

}  // namespace kestrel::swf::detail
