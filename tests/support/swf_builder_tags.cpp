// Tag writers of the SwfBuilder: the body of every tag the reader knows, in the layout its
// parser reads.

#include "support/swf_bit_writer.h"
#include "support/swf_builder.h"
#include "support/swf_builder_records.h"

namespace kestrel::test {

namespace {

// encode_tag picks one of these overloads by the tag's type. They write the body alone; the header
// needs its length and is added afterwards.
void body(BitWriter& w, const swf::UnknownTag& t) { w.bytes(t.data); }
void body(BitWriter& w, const swf::RawTag& t) { w.bytes(t.data); }
void body(BitWriter&, const swf::End&) {}
void body(BitWriter&, const swf::ShowFrame&) {}

void body(BitWriter& w, const swf::DefineShape& t) {
  w.u16(t.id);
  write::rect(w, t.bounds);
  if (t.version == 4) {
    write::rect(w, t.edge_bounds);
    // Five reserved bits and three flags make one byte, so the styles start aligned.
    w.ubits(0, 5);
    w.flag(t.uses_fill_winding_rule);
    w.flag(t.uses_non_scaling_strokes);
    w.flag(t.uses_scaling_strokes);
  }
  write::shape_with_style(w, t.shape, t.version);
}

void body(BitWriter& w, const swf::DefineMorphShape& t) {
  w.u16(t.id);
  write::rect(w, t.start_bounds);
  write::rect(w, t.end_bounds);
  if (t.version == 2) {
    write::rect(w, t.start_edge_bounds);
    write::rect(w, t.end_edge_bounds);
    w.ubits(0, 6);
    w.flag(t.uses_non_scaling_strokes);
    w.flag(t.uses_scaling_strokes);
  }
  // The styles and edges go to a second writer because the offset that precedes them depends on
  // their size. Both writers are at a byte boundary when they are joined, so the padding stays
  // right.
  BitWriter rest;
  // Unlike the counts of plain shapes, the long form is available in both morph versions.
  auto count = [&](std::size_t n) {
    if (n >= 0xFF) {
      rest.u8(0xFF);
      rest.u16(static_cast<std::uint16_t>(n));
    } else {
      rest.u8(static_cast<std::uint8_t>(n));
    }
  };
  count(t.fill_styles.size());
  for (const auto& f : t.fill_styles) write::morph_fill_style(rest, f);
  count(t.line_styles.size());
  for (const auto& l : t.line_styles) write::morph_line_style(rest, l, t.version);
  write::shape(rest, t.start_edges);
  w.u32(static_cast<std::uint32_t>(rest.bytes().size()));  // offset to the end edges
  // The end edges go into the same buffer, but only after its size has been taken as the offset.
  write::shape(rest, t.end_edges);
  w.bytes(rest.bytes());
}

void body(BitWriter& w, const swf::PlaceObject& t) {
  // Version 1 has no flags: character, depth and matrix are always written, with defaults for
  // missing ones. The colour transform has no alpha and, being last, is simply left off when
  // absent.
  if (t.version == 1) {
    w.u16(t.character_id.value_or(0));
    w.u16(t.depth);
    write::matrix(w, t.matrix.value_or(swf::Matrix{}));
    if (t.color_transform) write::cxform(w, *t.color_transform, false);
    return;
  }
  // Each flag tells the reader that a field is present, but the fields below do not follow the bit
  // order. With only a character id set, the flags are 0x02 and the body is five bytes: flags,
  // depth, id.
  std::uint8_t flags = (t.clip_actions.empty() ? 0 : 0x80) | (t.clip_depth ? 0x40 : 0) | (t.name ? 0x20 : 0) |
                       (t.ratio ? 0x10 : 0) | (t.color_transform ? 0x08 : 0) | (t.matrix ? 0x04 : 0) |
                       (t.character_id ? 0x02 : 0) | (t.move ? 0x01 : 0);
  w.u8(flags);
  if (t.version == 3) {
    std::uint8_t flags2 = (t.background_color ? 0x40 : 0) | (t.visible ? 0x20 : 0) | (t.has_image ? 0x10 : 0) |
                          (t.class_name ? 0x08 : 0) | (t.bitmap_cache ? 0x04 : 0) | (t.blend_mode ? 0x02 : 0) |
                          (t.filters.empty() ? 0 : 0x01);
    w.u8(flags2);
  }
  w.u16(t.depth);
  if (t.class_name) w.string(*t.class_name);
  if (t.character_id) w.u16(*t.character_id);
  if (t.matrix) write::matrix(w, *t.matrix);
  if (t.color_transform) write::cxform(w, *t.color_transform, true);
  if (t.ratio) w.u16(*t.ratio);
  if (t.name) w.string(*t.name);
  if (t.clip_depth) w.u16(*t.clip_depth);
  if (t.version == 3) {
    if (!t.filters.empty()) write::filter_list(w, t.filters);
    if (t.blend_mode) w.u8(*t.blend_mode);
    if (t.bitmap_cache) w.u8(*t.bitmap_cache);
    if (t.visible) w.u8(*t.visible);
    if (t.background_color) write::rgba(w, *t.background_color);
  }
  // Clip actions are copied as already encoded and must come last.
  w.bytes(t.clip_actions);
}

void body(BitWriter& w, const swf::RemoveObject& t) {
  // Only version 1 names the character; later ones identify the object by depth alone.
  if (t.version == 1) w.u16(t.character_id.value_or(0));
  w.u16(t.depth);
}

void body(BitWriter& w, const swf::SetBackgroundColor& t) { write::rgb(w, t.color); }

void body(BitWriter& w, const swf::FrameLabel& t) {
  w.string(t.name);
  if (t.named_anchor) w.u8(1);
}

void body(BitWriter& w, const swf::DefineBits& t) {
  w.u16(t.id);
  // From version 3 the image's length is written, since alpha data follows it and the reader must
  // know where it starts. The length does not include the deblocking field. Earlier versions let
  // the image run to the tag's end.
  if (t.version >= 3) {
    w.u32(static_cast<std::uint32_t>(t.image_data.size()));
    if (t.version == 4) w.u16(t.deblock);
  }
  w.bytes(t.image_data);
  if (t.version >= 3) w.bytes(t.alpha_data);
}

void body(BitWriter& w, const swf::DefineBitsLossless& t) {
  w.u16(t.id);
  w.u8(t.format);
  w.u16(t.width);
  w.u16(t.height);
  // Format 3 is the colour-mapped one, so only it has a table size. The pixel data is already
  // compressed and is copied unchanged.
  if (t.format == 3) w.u8(t.color_table_size);
  w.bytes(t.zlib_data);
}

// The nested tags are encoded in full, headers included, so this recurses through encode_tag. The
// frame count is written as given, not counted, and no End tag is added to the list.
void body(BitWriter& w, const swf::DefineSprite& t) {
  w.u16(t.id);
  w.u16(t.frame_count);
  for (const auto& tag : t.tags) w.bytes(encode_tag(tag));
}

// Glyph shapes with their offset table; offsets count from the table's start.
swf::Bytes glyph_table(const std::vector<swf::Shape>& glyphs, std::size_t offset_width, std::size_t extra_offsets,
                       std::vector<std::uint32_t>& offsets) {
  BitWriter shapes;
  // The table's own size is the first glyph's offset: two glyphs and one extra entry at 2 bytes
  // each put it at 6.
  std::size_t table = (glyphs.size() + extra_offsets) * offset_width;
  for (const auto& g : glyphs) {
    // bytes() pads the buffer first, so each glyph starts on a byte boundary and its offset is
    // exact.
    offsets.push_back(static_cast<std::uint32_t>(table + shapes.bytes().size()));
    write::shape(shapes, g);
  }
  // One more offset marks the end of the shapes. DefineFont2 writes it as the position of its code
  // table; DefineFont does not write it.
  offsets.push_back(static_cast<std::uint32_t>(table + shapes.bytes().size()));
  return shapes.bytes();
}

void body(BitWriter& w, const swf::DefineFont& t) {
  w.u16(t.id);
  std::vector<std::uint32_t> offsets;
  swf::Bytes shapes = glyph_table(t.glyphs, 2, 0, offsets);
  // No glyph count is written. A reader gets it from the first offset, which is twice the number
  // of glyphs: 6 means three.
  for (std::size_t i = 0; i < t.glyphs.size(); ++i) w.u16(static_cast<std::uint16_t>(offsets[i]));
  w.bytes(shapes);
}

void body(BitWriter& w, const swf::DefineFont2& t) {
  std::vector<std::uint32_t> offsets;
  std::size_t width = t.wide_offsets ? 4 : 2;
  swf::Bytes shapes = glyph_table(t.glyphs, width, 1, offsets);
  // Version 3 fonts use 16-bit codes whatever the flag in the struct says. The same choice sets
  // the width of the kerning codes further down.
  bool wide_codes = t.wide_codes || t.version == 3;
  w.u16(t.id);
  w.u8((t.has_layout ? 0x80 : 0) | (t.shift_jis ? 0x40 : 0) | (t.small_text ? 0x20 : 0) | (t.ansi ? 0x10 : 0) |
       (t.wide_offsets ? 0x08 : 0) | (wide_codes ? 0x04 : 0) | (t.italic ? 0x02 : 0) | (t.bold ? 0x01 : 0));
  w.u8(t.language);
  // The name has a length byte and no terminating NUL, so it can hold at most 255 bytes.
  w.u8(static_cast<std::uint8_t>(t.name.size()));
  w.bytes({reinterpret_cast<const std::uint8_t*>(t.name.data()), t.name.size()});
  w.u16(static_cast<std::uint16_t>(t.glyphs.size()));
  for (auto o : offsets) t.wide_offsets ? w.u32(o) : w.u16(static_cast<std::uint16_t>(o));
  w.bytes(shapes);
  // The code table has no count of its own and must have one entry for each glyph, so missing
  // codes are written as 0.
  for (std::size_t i = 0; i < t.glyphs.size(); ++i) {
    std::uint16_t c = i < t.codes.size() ? t.codes[i] : 0;
    wide_codes ? w.u16(c) : w.u8(static_cast<std::uint8_t>(c));
  }
  if (!t.has_layout) return;
  // If the layout flag is set without a layout, a default one is written so that the body still
  // matches its flags.
  swf::FontLayout l = t.layout.value_or(swf::FontLayout{});
  w.u16(l.ascent);
  w.u16(l.descent);
  w.u16(static_cast<std::uint16_t>(l.leading));
  // All advances come before all bounds. Both lists are filled up or cut to the glyph count, since
  // the reader takes their length from it.
  for (std::size_t i = 0; i < t.glyphs.size(); ++i)
    w.u16(static_cast<std::uint16_t>(i < l.advances.size() ? l.advances[i] : 0));
  for (std::size_t i = 0; i < t.glyphs.size(); ++i) write::rect(w, i < l.bounds.size() ? l.bounds[i] : swf::Rect{});
  w.u16(static_cast<std::uint16_t>(l.kerning.size()));
  for (const auto& k : l.kerning) {
    wide_codes ? w.u16(k.left) : w.u8(static_cast<std::uint8_t>(k.left));
    wide_codes ? w.u16(k.right) : w.u8(static_cast<std::uint8_t>(k.right));
    w.u16(static_cast<std::uint16_t>(k.adjustment));
  }
}

void body(BitWriter& w, const swf::DefineFont4& t) {
  w.u16(t.id);
  w.u8((t.has_font_data ? 0x04 : 0) | (t.italic ? 0x02 : 0) | (t.bold ? 0x01 : 0));
  w.string(t.name);
  w.bytes(t.data);
}

void body(BitWriter& w, const swf::DefineText& t) {
  // The struct's widths are a minimum: they are raised when an index or advance would not fit, so
  // a fixture can ask for wider fields but never gets cut values.
  unsigned glyph_bits = t.glyph_bits, advance_bits = t.advance_bits;
  for (const auto& r : t.records) {
    for (const auto& g : r.glyphs) {
      glyph_bits = std::max(glyph_bits, ubits_needed(g.index));
      advance_bits = std::max(advance_bits, sbits_needed(g.advance));
    }
  }
  w.u16(t.id);
  write::rect(w, t.bounds);
  write::matrix(w, t.matrix);
  w.u8(static_cast<std::uint8_t>(glyph_bits));
  w.u8(static_cast<std::uint8_t>(advance_bits));
  for (const auto& r : t.records) {
    // The top bit marks a record and keeps this byte from being 0, which ends the list. The y
    // offset has the higher flag bit, yet x is written first.
    w.u8(0x80 | (r.font_id ? 0x08 : 0) | (r.color ? 0x04 : 0) | (r.y_offset ? 0x02 : 0) | (r.x_offset ? 0x01 : 0));
    if (r.font_id) w.u16(*r.font_id);
    if (r.color) t.version == 2 ? write::rgba(w, *r.color) : write::rgb(w, *r.color);
    if (r.x_offset) w.u16(static_cast<std::uint16_t>(*r.x_offset));
    if (r.y_offset) w.u16(static_cast<std::uint16_t>(*r.y_offset));
    // The height belongs to the font and shares its flag, but it comes after the colour and
    // offsets.
    if (r.font_id) w.u16(r.height.value_or(0));
    w.u8(static_cast<std::uint8_t>(r.glyphs.size()));
    for (const auto& g : r.glyphs) {
      w.ubits(g.index, glyph_bits);
      w.sbits(g.advance, advance_bits);
    }
    // Glyph entries are packed bits, so each record is padded before the next one's flag byte.
    w.align();
  }
  w.u8(0);
}

void body(BitWriter& w, const swf::DefineEditText& t) {
  w.u16(t.id);
  write::rect(w, t.bounds);
  // These sixteen flags fill exactly two bytes in this order; moving one changes the meaning of
  // its neighbours.
  for (bool f :
       {t.has_text, t.word_wrap, t.multiline, t.password, t.read_only, t.has_text_color, t.has_max_length, t.has_font,
        t.has_font_class, t.auto_size, t.has_layout, t.no_select, t.border, t.was_static, t.html, t.use_outlines})
    w.flag(f);
  if (t.has_font) w.u16(t.font_id);
  if (t.has_font_class) w.string(t.font_class);
  // The height is written once, for a font given by id or by class.
  if (t.has_font || t.has_font_class) w.u16(t.font_height);
  if (t.has_text_color) write::rgba(w, t.color);
  if (t.has_max_length) w.u16(t.max_length);
  if (t.has_layout) {
    w.u8(t.align);
    w.u16(t.left_margin);
    w.u16(t.right_margin);
    w.u16(t.indent);
    w.u16(static_cast<std::uint16_t>(t.leading));
  }
  // The variable name has no flag, so an empty one still takes its NUL byte.
  w.string(t.variable_name);
  if (t.has_text) w.string(t.initial_text);
}

void body(BitWriter& w, const swf::DefineButton& t) {
  w.u16(t.id);
  BitWriter records;
  for (const auto& r : t.records) {
    bool v2 = t.version == 2;
    // The blend mode and filter bits exist only in version 2. A record needs at least one bit set,
    // because a zero byte ends the list.
    records.u8((v2 && r.has_blend_mode ? 0x20 : 0) | (v2 && r.has_filter_list ? 0x10 : 0) |
               (r.state_hit_test ? 0x08 : 0) | (r.state_down ? 0x04 : 0) | (r.state_over ? 0x02 : 0) |
               (r.state_up ? 0x01 : 0));
    records.u16(r.character_id);
    records.u16(r.depth);
    write::matrix(records, r.matrix);
    if (v2) {
      write::cxform(records, r.color_transform, true);
      // Filters come before the blend mode, although their flag is the lower bit.
      if (r.has_filter_list) write::filter_list(records, r.filters);
      if (r.has_blend_mode) records.u8(r.blend_mode);
    }
  }
  records.u8(0);
  if (t.version == 2) {
    w.u8(t.track_as_menu ? 1 : 0);
    // The offset counts from its own first byte, hence the extra 2: records of 20 bytes with their
    // end byte give 22. Zero means there are no actions. Version 1 has no such field, and its
    // actions follow the records directly.
    w.u16(t.actions.empty() ? 0 : static_cast<std::uint16_t>(2 + records.bytes().size()));
  }
  w.bytes(records.bytes());
  w.bytes(t.actions);
}

void body(BitWriter& w, const swf::DefineVideoStream& t) {
  w.u16(t.id);
  w.u16(t.num_frames);
  w.u16(t.width);
  w.u16(t.height);
  // Four reserved bits, the deblocking mode and the smoothing flag make one byte.
  w.ubits(0, 4);
  w.ubits(t.deblocking, 3);
  w.flag(t.smoothing);
  w.u8(t.codec_id);
}

void body(BitWriter& w, const swf::VideoFrame& t) {
  w.u16(t.stream_id);
  w.u16(t.frame_num);
  w.bytes(t.data);
}

void body(BitWriter& w, const swf::DefineSound& t) {
  w.u16(t.id);
  // Format, rate, size and type take 4 + 2 + 1 + 1 bits, one byte in all.
  w.ubits(t.format, 4);
  w.ubits(t.rate, 2);
  w.ubits(t.size, 1);
  w.ubits(t.type, 1);
  w.u32(t.sample_count);
  w.bytes(t.data);
}

void body(BitWriter& w, const swf::SoundStreamHead& t) {
  // Two bytes: four reserved bits and the playback settings, then the stream's format and its own
  // settings.
  w.ubits(0, 4);
  w.ubits(t.playback_rate, 2);
  w.ubits(t.playback_size, 1);
  w.ubits(t.playback_type, 1);
  w.ubits(t.stream_format, 4);
  w.ubits(t.stream_rate, 2);
  w.ubits(t.stream_size, 1);
  w.ubits(t.stream_type, 1);
  w.u16(t.sample_count);
  // The latency is optional and last, so the tag's length shows whether it is there.
  if (t.latency_seek) w.u16(static_cast<std::uint16_t>(*t.latency_seek));
}

void body(BitWriter& w, const swf::SoundStreamBlock& t) { w.bytes(t.data); }

void body(BitWriter& w, const swf::StartSound& t) {
  if (t.version == 1) w.u16(t.id);
  else w.string(t.class_name);
  // A sound info record cannot be empty. A zero byte is one with no options set, which just starts
  // the sound.
  if (t.sound_info.empty()) w.u8(0);
  else w.bytes(t.sound_info);
}

void body(BitWriter& w, const swf::DoAction& t) { w.bytes(t.actions); }

void body(BitWriter& w, const swf::DoInitAction& t) {
  w.u16(t.sprite_id);
  w.bytes(t.actions);
}

void body(BitWriter& w, const swf::DoAbc& t) {
  // Code 82 has flags and a name before the bytecode; with other codes the body is the bytecode
  // alone.
  if (t.code == 82) {
    w.u32(t.flags.value_or(0));
    w.string(t.name);
  }
  w.bytes(t.abc);
}

void asset_names(BitWriter& w, const std::vector<swf::AssetName>& names) {
  w.u16(static_cast<std::uint16_t>(names.size()));
  for (const auto& a : names) {
    w.u16(a.id);
    w.string(a.name);
  }
}

void body(BitWriter& w, const swf::ExportAssets& t) { asset_names(w, t.assets); }
void body(BitWriter& w, const swf::SymbolClass& t) { asset_names(w, t.symbols); }
void body(BitWriter& w, const swf::FileAttributes& t) { w.u32(t.flags); }
void body(BitWriter& w, const swf::Metadata& t) { w.string(t.text); }

}  // namespace

swf::Bytes encode_raw_tag(std::uint16_t code, swf::ByteSpan data, bool long_header) {
  BitWriter w;
  // The low six bits hold the length, and 0x3F there means that a 32-bit length follows. A body of
  // 63 bytes must therefore use the long form, while 62 still fits the short one. An empty
  // ShowFrame is 1 << 6 = 0x40, written 40 00.
  if (long_header || data.size() >= 0x3F) {
    w.u16(static_cast<std::uint16_t>(code << 6 | 0x3F));
    w.u32(static_cast<std::uint32_t>(data.size()));
  } else {
    w.u16(static_cast<std::uint16_t>(code << 6 | data.size()));
  }
  w.bytes(data);
  return std::move(w.bytes());
}

swf::Bytes encode_tag(const swf::Tag& tag) {
  BitWriter w;
  // The visit resolves the overload at compile time, so a tag type without a matching body() does
  // not build.
  std::visit([&](const auto& t) { body(w, t); }, tag.variant());
  return encode_raw_tag(tag.code(), w.bytes());
}

}  // namespace kestrel::test
