#pragma once
// Bitmap tags: DefineBits, DefineBitsJPEG2/3/4 and DefineBitsLossless 1–2.

#include "swf/tag_code.h"

#include <cstdint>
#include <vector>

namespace kestrel::swf {

// DefineBits (6, version 1), DefineBitsJPEG2 (21, version 2), DefineBitsJPEG3 (35,
// version 3), DefineBitsJPEG4 (90, version 4). `image_data` is the encoded picture
// (JPEG, PNG or GIF; DefineBits data may need the movie's JPEGTables); `alpha_data` the
// zlib-compressed alpha plane of versions 3 and 4 (empty otherwise).
struct DefineBits {
  std::uint16_t code = TagCode::DefineBits;
  std::uint8_t version = 1;
  std::uint16_t id = 0;
  std::uint16_t deblock = 0;  // 8.8, version 4 only
  std::vector<std::uint8_t> image_data;
  std::vector<std::uint8_t> alpha_data;
  bool operator==(const DefineBits&) const = default;
};

// DefineBitsLossless (20, version 1) and DefineBitsLossless2 (36, version 2).
// format: a BitmapFormat (swf/format_codes.h names the formats).
struct DefineBitsLossless {
  std::uint16_t code = TagCode::DefineBitsLossless;
  std::uint8_t version = 1;
  std::uint16_t id = 0;
  std::uint8_t format = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t color_table_size = 0;  // ColorMapped: entries − 1
  std::vector<std::uint8_t> zlib_data;
  bool operator==(const DefineBitsLossless&) const = default;
};

}  // namespace kestrel::swf
