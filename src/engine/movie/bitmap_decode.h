#pragma once
// Pictures of the SWF bitmap tags: the encoded ones (DefineBits, DefineBitsJPEG2,
// DefineBitsJPEG3: JPEG, PNG or TIFF data, optionally a zlib alpha plane) and the lossless ones
// (DefineBitsLossless and DefineBitsLossless2: zlib-packed pixels). Every picture is straight
// 8-bit RGBA, rows top to bottom; none may need more than the picture limit below.

#include "engine/image/image_codec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrel {

// The most one decoded picture (and one inflated buffer) may take.
inline constexpr std::uint64_t kPictureByteLimit = 512ull * 1024 * 1024;

// A JPEG, PNG or TIFF picture with an optional zlib alpha plane (empty: none), whose colours
// are stored premultiplied by it; nothing when the data is of another kind (GIF included), does
// not decode or exceeds the limit. `jpeg_tables` (empty: none) is the movie's JPEGTables stream,
// which DefineBits data is decoded after.
std::optional<RgbaImage> decode_bitmap_image(std::span<const std::uint8_t> data, std::span<const std::uint8_t> alpha,
                                             std::span<const std::uint8_t> jpeg_tables = {});

// The fields of a DefineBitsLossless tag; version 1 or 2 (DefineBitsLossless2).
struct LosslessBitmap {
  std::uint8_t version = 1;
  std::uint8_t format = 5;  // 3 colour-mapped, 4 15-bit, 5 32-bit
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t color_table_size = 0;  // entries − 1, colour-mapped only
  std::span<const std::uint8_t> zlib_data;
};

// The picture of a lossless tag, or nothing (unknown version or format, empty version 1
// data, a picture over the limit).
std::optional<RgbaImage> decode_lossless_bitmap(const LosslessBitmap& bitmap);

// Inflates one zlib stream, keeping at most `max_bytes` of its output (inflating stops
// there). A stream cut short gives what it produced; corrupt data gives nothing.
std::optional<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> data, std::size_t max_bytes);

}  // namespace kestrel
