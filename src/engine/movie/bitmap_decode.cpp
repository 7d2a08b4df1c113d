#include "engine/movie/bitmap_decode.h"

#include "swf/format_codes.h"
#include "swf/inflate.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrel {

using swf::BitmapFormat;

namespace {

// Old authoring tools wrote an end-of-image and start-of-image marker pair before the real
// JPEG stream; the data only decodes without it.
constexpr std::array<std::uint8_t, 4> kEoiSoi{0xFF, 0xD9, 0xFF, 0xD8};

bool eoi_soi_at(std::span<const std::uint8_t> data, std::size_t at) {
  return at + kEoiSoi.size() <= data.size() && std::equal(kEoiSoi.begin(), kEoiSoi.end(), data.begin() + at);
}

// SWF JPEG data as one decodable stream: without the erroneous leading EOI SOI pair, and with
// the tables and the image joined where the tags store them as two streams (tables, EOI, SOI,
// image). `storage` holds the joined copy when one is needed.
std::span<const std::uint8_t> normalise_jpeg(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& storage) {
  if (eoi_soi_at(data, 0)) data = data.subspan(kEoiSoi.size());
  if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) return data;
  // Walk the header segments up to the first scan; an EOI SOI pair among them splits the
  // tables from the image.
  std::size_t at = 2;
  while (at + 4 <= data.size() && data[at] == 0xFF) {
    const std::uint8_t marker = data[at + 1];
    if (eoi_soi_at(data, at)) {
      storage.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
      storage.insert(storage.end(), data.begin() + static_cast<std::ptrdiff_t>(at + kEoiSoi.size()), data.end());
      return storage;
    }
    if (marker == 0xDA) break;  // start of scan: the image itself follows
    at += 2 + (std::size_t{data[at + 2]} << 8 | data[at + 3]);
  }
  return data;
}

// Bytes of a width × height RGBA picture, or nothing when it exceeds the picture limit.
std::optional<std::size_t> picture_bytes(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t bytes = width * height * 4;  // at most 65535² × 4, no overflow in 64 bits
  if (bytes > kPictureByteLimit) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

RgbaImage blank_picture(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
  return RgbaImage{.rgba = std::vector<std::uint8_t>(bytes, 0), .width = width, .height = height};
}

std::size_t padded_row(std::size_t bytes) { return (bytes + 3) & ~std::size_t{3}; }

void set_pixel(RgbaImage& pic, std::size_t i, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  std::uint8_t* p = pic.rgba.data() + i * 4;
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

// Premultiplied colour to straight colour, rounded to nearest; alpha 0 leaves a clear pixel.
void set_premultiplied(RgbaImage& pic, std::size_t i, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0) {
    set_pixel(pic, i, 0, 0, 0, 0);
    return;
  }
  auto unmultiply = [a](std::uint8_t c) {
    const unsigned v = (unsigned{c} * 255 + a / 2u) / a;
    return static_cast<std::uint8_t>(std::min(v, 255u));
  };
  set_pixel(pic, i, unmultiply(r), unmultiply(g), unmultiply(b), a);
}

// Colour-mapped: a table of `entry_size`-byte entries (RGB, or premultiplied RGBA), then one
// index byte per pixel in rows padded to 4 bytes. A table cut short makes the picture grey.
void decode_colormapped(RgbaImage& pic, std::span<const std::uint8_t> data, std::size_t entries,
                        std::size_t entry_size) {
  const std::size_t pixels = std::size_t{pic.width} * pic.height;
  const std::size_t table_bytes = entries * entry_size;
  if (data.size() < table_bytes) {
    for (std::size_t i = 0; i < pixels; ++i) set_pixel(pic, i, 200, 200, 200, 255);
    return;
  }
  const std::size_t stride = padded_row(pic.width);
  for (std::size_t y = 0; y < pic.height; ++y) {
    for (std::size_t x = 0; x < pic.width; ++x) {
      const std::size_t at = table_bytes + y * stride + x;
      if (at >= data.size()) return;  // every later pixel lies beyond the data too
      const std::size_t index = data[at];
      if (index >= entries) continue;
      const std::uint8_t* e = data.data() + index * entry_size;
      const std::size_t i = y * pic.width + x;
      if (entry_size == 3) {
        set_pixel(pic, i, e[0], e[1], e[2], 255);
      } else {
        set_premultiplied(pic, i, e[0], e[1], e[2], e[3]);
      }
    }
  }
}

// 15-bit: big-endian values with 5 bits each of red (10–14), green (5–9), blue (0–4), in rows
// padded to 4 bytes.
void decode_rgb15(RgbaImage& pic, std::span<const std::uint8_t> data) {
  const std::size_t stride = padded_row(std::size_t{pic.width} * 2);
  auto widen = [](unsigned c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); };
  for (std::size_t y = 0; y < pic.height; ++y) {
    for (std::size_t x = 0; x < pic.width; ++x) {
      const std::size_t at = y * stride + x * 2;
      if (at + 2 > data.size()) return;
      const unsigned v = (unsigned{data[at]} << 8) | data[at + 1];
      set_pixel(pic, y * pic.width + x, widen((v >> 10) & 31), widen((v >> 5) & 31), widen(v & 31), 255);
    }
  }
}

// 32-bit: four bytes per pixel, unpadded: a first byte (alpha for version 2, reserved for
// version 1), then red, green and blue.
void decode_argb32(RgbaImage& pic, std::span<const std::uint8_t> data, bool with_alpha) {
  const std::size_t pixels = std::min(std::size_t{pic.width} * pic.height, data.size() / 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = data.data() + i * 4;
    if (with_alpha) {
      set_premultiplied(pic, i, p[1], p[2], p[3], p[0]);
    } else {
      set_pixel(pic, i, p[1], p[2], p[3], 255);
    }
  }
}

// How many inflated bytes a lossless picture can use; more are never inflated.
std::size_t lossless_data_bytes(const LosslessBitmap& b) {
  const std::size_t w = b.width;
  const std::size_t h = b.height;
  switch (b.format) {
    case BitmapFormat::ColorMapped:
      return std::size_t{b.color_table_size + 1u} * (b.version == 2 ? 4 : 3) + padded_row(w) * h;
    case BitmapFormat::Rgb15: return padded_row(w * 2) * h;
    default: return w * h * 4;
  }
}

// One zlib plane of a bitmap tag, keeping at most `max_bytes` of it (inflating stops there). A
// stream cut short gives what it produced; corrupt data gives nothing.
std::optional<std::vector<std::uint8_t>> inflate_plane(std::span<const std::uint8_t> data, std::size_t max_bytes) {
  const std::uint64_t limit = std::min<std::uint64_t>(max_bytes, kPictureByteLimit);
  auto inflated = swf::inflate_zlib(data, limit, limit);
  if (!inflated) return std::nullopt;
  return std::move(inflated->data);
}

// Whether `data_bytes` of inflated data give at least one pixel its own value. A colour-mapped
// picture whose table is cut short counts: it becomes grey throughout. A picture that no data
// fills would be all blank; it is refused rather than allocated at its stated size.
bool fills_a_pixel(const LosslessBitmap& b, std::size_t data_bytes) {
  switch (b.format) {
    case BitmapFormat::ColorMapped: {
      const std::size_t table = std::size_t{b.color_table_size + 1u} * (b.version == 2 ? 4 : 3);
      return data_bytes != table;
    }
    case BitmapFormat::Rgb15: return data_bytes >= 2;
    default: return data_bytes >= 4;
  }
}

}  // namespace

std::optional<RgbaImage> decode_bitmap_image(std::span<const std::uint8_t> data, std::span<const std::uint8_t> alpha,
                                             std::span<const std::uint8_t> jpeg_tables) {
  PictureBudget budget(kPictureByteLimit);
  return decode_bitmap_image(data, alpha, jpeg_tables, budget);
}

std::optional<RgbaImage> decode_bitmap_image(std::span<const std::uint8_t> data, std::span<const std::uint8_t> alpha,
                                             std::span<const std::uint8_t> jpeg_tables, PictureBudget& budget) {
  std::vector<std::uint8_t> with_tables;
  if (!jpeg_tables.empty() && !data.empty()) {
    // The movie's tables stream, then this tag's image stream: the joiner below makes one
    // stream of them as it does for a tag that stores both.
    with_tables.reserve(jpeg_tables.size() + data.size());
    with_tables.assign(jpeg_tables.begin(), jpeg_tables.end());
    with_tables.insert(with_tables.end(), data.begin(), data.end());
    data = with_tables;
  }
  std::vector<std::uint8_t> joined;
  data = normalise_jpeg(data, joined);
  const auto format = image::sniff_format(data);
  if (!format) return std::nullopt;
  // The decoder checks the header's size against this before it allocates the pixels.
  const std::uint64_t limit = budget.next_limit();
  auto decoded = image::decode_image(data, *format, image::DecodeLimits::bytes(limit));
  if (!decoded) {
    if (limit < kPictureByteLimit && decoded.error().find("exceed the limit") != std::string::npos) {
      budget.note_refusal();
    }
    return std::nullopt;
  }
  RgbaImage pic = std::move(*decoded);
  budget.charge(pic.rgba.size());  // within next_limit(), so it always fits

  if (!alpha.empty()) {
    const std::size_t pixels = std::size_t{pic.width} * pic.height;
    const auto plane = inflate_plane(alpha, pixels);
    if (plane && plane->size() >= pixels) {
      // The colours were stored multiplied by this alpha; every user takes straight alpha.
      for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = pic.rgba.data() + i * 4;
        set_premultiplied(pic, i, p[0], p[1], p[2], (*plane)[i]);
      }
    }
  }
  return pic;
}

std::optional<RgbaImage> decode_lossless_bitmap(const LosslessBitmap& b) {
  PictureBudget budget(kPictureByteLimit);
  return decode_lossless_bitmap(b, budget);
}

std::optional<RgbaImage> decode_lossless_bitmap(const LosslessBitmap& b, PictureBudget& budget) {
  if (b.version != 1 && b.version != 2) return std::nullopt;
  if (b.format != BitmapFormat::ColorMapped && b.format != BitmapFormat::Rgb15 && b.format != BitmapFormat::Rgb32) {
    return std::nullopt;
  }
  if (b.version == 2 && b.format == BitmapFormat::Rgb15) return std::nullopt;  // no 15-bit form with alpha exists
  const auto bytes = picture_bytes(b.width, b.height);
  if (!bytes) return std::nullopt;

  const std::vector<std::uint8_t> data =
      inflate_plane(b.zlib_data, lossless_data_bytes(b)).value_or(std::vector<std::uint8_t>{});
  if (b.version == 1 && data.empty()) return std::nullopt;
  if (!fills_a_pixel(b, data.size())) return std::nullopt;
  if (!budget.charge(*bytes)) return std::nullopt;

  RgbaImage pic = blank_picture(b.width, b.height, *bytes);
  const bool v2 = b.version == 2;
  switch (b.format) {
    case BitmapFormat::ColorMapped:
      decode_colormapped(pic, data, std::size_t{b.color_table_size} + 1, v2 ? 4 : 3);
      break;
    case BitmapFormat::Rgb15: decode_rgb15(pic, data); break;
    case BitmapFormat::Rgb32: decode_argb32(pic, data, v2); break;
  }
  return pic;
}

}  // namespace kestrel
