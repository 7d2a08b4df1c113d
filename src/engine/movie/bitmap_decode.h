#pragma once
// Pictures of the SWF bitmap tags: the encoded ones (DefineBits, DefineBitsJPEG2,
// DefineBitsJPEG3: JPEG, PNG, GIF or TIFF data, optionally a zlib alpha plane) and the lossless ones
// (DefineBitsLossless and DefineBitsLossless2: zlib-packed pixels). Every picture is straight
// 8-bit RGBA, rows top to bottom; none may need more than the picture limit below.

#include "engine/image/image_codec.h"
#include "swf/format_codes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestrel {

// The most one decoded picture (and one inflated buffer) may take.
inline constexpr std::uint64_t kPictureByteLimit = 512ull * 1024 * 1024;
// The most all decoded pictures of one movie may take together: with the rest of a conversion
// (the movie, its frames in flight, the renderer) the process stays under 1 GiB.
inline constexpr std::uint64_t kMoviePictureBudget = 512ull * 1024 * 1024;

// What is left of one movie's picture budget. Every picture is charged before its pixels are
// allocated; one that does not fit is refused and the refusal is remembered for the caller's
// warning.
class PictureBudget {
 public:
  explicit PictureBudget(std::uint64_t bytes = kMoviePictureBudget) : left_(bytes) {}
  std::uint64_t left() const { return left_; }
  // The most the next picture may take: the per-picture limit or what is left, if less.
  std::uint64_t next_limit() const { return left_ < kPictureByteLimit ? left_ : kPictureByteLimit; }
  // Takes `bytes`; false, taking nothing, when fewer are left.
  bool charge(std::uint64_t bytes) {
    if (bytes > left_) {
      refused_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  // A decoder refused a picture that the per-picture limit alone would have let through.
  void note_refusal() { refused_ = true; }
  // Whether a picture was refused for want of budget since the last call.
  bool take_refusal() { return std::exchange(refused_, false); }

 private:
  std::uint64_t left_;
  bool refused_ = false;
};

// A JPEG, PNG, GIF (its first frame) or TIFF picture with an optional zlib alpha plane (empty:
// none), whose colours are stored premultiplied by it; nothing when the data is of another
// kind, does not decode or exceeds the limit. `jpeg_tables` (empty: none) is the movie's JPEGTables stream,
// which DefineBits data is decoded after.
std::optional<RgbaImage> decode_bitmap_image(std::span<const std::uint8_t> data, std::span<const std::uint8_t> alpha,
                                             std::span<const std::uint8_t> jpeg_tables = {});
// The same, charged to a movie's budget: a picture that would exceed it is not decoded.
std::optional<RgbaImage> decode_bitmap_image(std::span<const std::uint8_t> data, std::span<const std::uint8_t> alpha,
                                             std::span<const std::uint8_t> jpeg_tables, PictureBudget& budget);

// The fields of a DefineBitsLossless tag; version 1 or 2 (DefineBitsLossless2).
struct LosslessBitmap {
  std::uint8_t version = 1;
  std::uint8_t format = swf::BitmapFormat::Rgb32;  // a swf::BitmapFormat
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t color_table_size = 0;  // entries − 1, colour-mapped only
  std::span<const std::uint8_t> zlib_data;
};

// The picture of a lossless tag, or nothing (unknown version or format, data that fills none of
// its pixels, a picture over the limit). The picture is allocated only after its data has been
// inflated and found to fill some of it, and after it has been charged to `budget`.
std::optional<RgbaImage> decode_lossless_bitmap(const LosslessBitmap& bitmap);
std::optional<RgbaImage> decode_lossless_bitmap(const LosslessBitmap& bitmap, PictureBudget& budget);

}  // namespace kestrel
