// 24-bit BMP written by hand: a 14-byte file header and a 40-byte information header, then the
// rows bottom-up as blue, green, red, each padded with zeros to a multiple of 4 bytes.

#include "engine/image/image_codec_detail.h"

#include <array>
#include <cstring>
#include <limits>

namespace kestrel::image {
namespace {

// Low byte first, as BMP requires, whatever the machine's byte order: 2835 (0x0B13) becomes 13 0B.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Written byte by byte because header fields such as the one at offset 2 are not 4-byte aligned.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t kHeaderSize = 54;
constexpr std::uint32_t kPixelsPerMetre = 2835;  // 72 dpi

}  // namespace

SaveResult save_bmp(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                    std::uint32_t height) {
  // Rounds the row up to a multiple of 4: width 5 gives 15 colour bytes and a stride of 16.
  const std::uint64_t stride = (std::uint64_t{width} * 3 + 3) / 4 * 4;
  // This may wrap for huge sizes, but the signed 32-bit test below refuses those. Within that
  // range the product stays under 2^64.
  const std::uint64_t image_size = stride * height;
  // Sizes are 32-bit fields and width and height signed 32-bit ones.
  if (width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      image_size > std::numeric_limits<std::uint32_t>::max() - kHeaderSize) {
    return std::unexpected(detail::write_error("Image too large for BMP"));
  }

  std::array<std::uint8_t, kHeaderSize> header{};
  header[0] = 'B';
  header[1] = 'M';
  // Size of the whole file: a 5x2 picture has 32 bytes of rows, so 86. Fields not set below stay
  // zero, including the compression field, where 0 means uncompressed.
  put_u32(&header[2], kHeaderSize + static_cast<std::uint32_t>(image_size));
  put_u32(&header[10], kHeaderSize);
  put_u32(&header[14], 40);
  put_u32(&header[18], width);
  // A positive height tells readers that the rows are stored bottom-up, which the loop below must
  // match.
  put_u32(&header[22], height);
  put_u16(&header[26], 1);
  put_u16(&header[28], 24);
  put_u32(&header[34], static_cast<std::uint32_t>(image_size));
  put_u32(&header[38], kPixelsPerMetre);
  put_u32(&header[42], kPixelsPerMetre);

  auto sink = detail::FileSink::create(path);
  if (!sink) return std::unexpected(detail::create_error(sink.error()));
  // close() returns the error stored by the failed write, so the message gives that cause.
  auto fail = [&]() -> SaveResult {
    const std::error_code code = sink->close();
    return std::unexpected(detail::write_error(detail::io_text(code), code));
  };
  if (!sink->write(header.data(), header.size())) return fail();

  std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
  const std::size_t src_stride = std::size_t{width} * 4;
  // Testing before decrementing lets the unsigned counter run from height - 1 down to 0 and stop.
  for (std::uint32_t r = height; r-- > 0;) {
    // The buffer is reused, so without clearing, a row cut short would repeat pixels of the
    // previous one.
    std::fill(row.begin(), row.end(), 0);
    const std::size_t base = src_stride * r;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = base + std::size_t{x} * 4;
      // The first test keeps the subtraction from wrapping. With 7 bytes the pixel at 4 still fits
      // (4 to 6); with 6 it does not.
      if (rgba.size() < 3 || at > rgba.size() - 3) break;  // pixels past the buffer stay zero
      row[std::size_t{x} * 3] = rgba[at + 2];
      row[std::size_t{x} * 3 + 1] = rgba[at + 1];
      row[std::size_t{x} * 3 + 2] = rgba[at];
    }
    if (!sink->write(row.data(), row.size())) return fail();
  }
  // Success is reported only after this, as the last buffered rows may fail while being flushed.
  if (const std::error_code code = sink->close()) {
    return std::unexpected(detail::write_error(detail::io_text(code), code));
  }
  return {};
}

}  // namespace kestrel::image
