// Bitmap tags: DefineBits, DefineBitsJPEG2/3/4, DefineBitsLossless 1–2.

#include "swf/format_codes.h"
#include "swf/parse.h"

#include <fmt/format.h>

namespace kestrel::swf::detail {

namespace {

// DefineBits, DefineBitsJPEG2: CharacterId UI16, image data to the end.
// DefineBitsJPEG3: CharacterId UI16, AlphaDataOffset UI32, ImageData[offset], alpha to the
// end. DefineBitsJPEG4: the same with DeblockParam UI16 after the offset.
TagResult parse_define_bits(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  DefineBits t;
  t.code = code;
  t.version = code == TagCode::DefineBits        ? 1
              : code == TagCode::DefineBitsJpeg2 ? 2
              : code == TagCode::DefineBitsJpeg3 ? 3
                                                 : 4;
  t.id = r.read_u16();
  if (t.version <= 2) {
    t.image_data = r.read_rest();
    return finish(r, std::move(t));
  }
  std::uint32_t image_size = r.read_u32();
  if (t.version == 4) t.deblock = r.read_u16();
  if (r.ok() && image_size > r.remaining()) {
    r.fail(fmt::format("image data of {} bytes, only {} remain", image_size, r.remaining()));
  }
  t.image_data = r.read_bytes(image_size);
  t.alpha_data = r.read_rest();
  return finish(r, std::move(t));
}

// DefineBitsLossless 1–2: CharacterId UI16, BitmapFormat UI8, BitmapWidth UI16,
// BitmapHeight UI16, [BitmapColorTableSize UI8 for format 3], ZlibBitmapData to the end.
TagResult parse_define_bits_lossless(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  DefineBitsLossless t;
  t.code = code;
  t.version = code == TagCode::DefineBitsLossless2 ? 2 : 1;
  t.id = r.read_u16();
  t.format = r.read_u8();
  t.width = r.read_u16();
  t.height = r.read_u16();
  if (r.ok() && (t.format < BitmapFormat::ColorMapped || t.format > BitmapFormat::Rgb32)) {
    r.fail(fmt::format("bitmap format {} does not exist", t.format));
  }
  if (t.format == BitmapFormat::ColorMapped) t.color_table_size = r.read_u8();
  t.zlib_data = r.read_rest();
  return finish(r, std::move(t));
}

}  // namespace

TagResult parse_bitmap_tag(std::uint16_t code, ByteSpan body) {
  switch (code) {
    case TagCode::DefineBits:
    case TagCode::DefineBitsJpeg2:
    case TagCode::DefineBitsJpeg3:
    case TagCode::DefineBitsJpeg4: return parse_define_bits(code, body);
    case TagCode::DefineBitsLossless:
    case TagCode::DefineBitsLossless2: return parse_define_bits_lossless(code, body);
    default: return std::unexpected(fmt::format("tag code {} is not a bitmap tag", code));
  }
}

}  // namespace kestrel::swf::detail
