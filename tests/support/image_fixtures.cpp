#include "support/image_fixtures.h"

#include "engine/image/image_codec.h"

namespace kestrel::test {
namespace {

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

std::vector<std::uint8_t> png_declaring_size(std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> one_pixel = {1, 2, 3, 4};
  std::vector<std::uint8_t> png = image::encode_png(one_pixel, 1, 1).value();
  // IHDR data starts at byte 16 (signature 8, length 4, type 4); its CRC (over type and data)
  // follows the 13 data bytes.
  put_be32(&png[16], width);
  put_be32(&png[20], height);
  put_be32(&png[29], crc32(&png[12], 17));
  return png;
}

}  // namespace kestrel::test
