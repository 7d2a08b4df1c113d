/*
 * Reads pictures out of an .ico file held in memory and decodes them to RGBA for the window's
 * icon. icon_image_count checks the header and bounds the index, icon_image follows one directory
 * entry to its data, and window_icon applies this to the embedded asset.
 */
#include "app/window_icon.h"

#include "app/embedded_assets.h"
#include "engine/image/image_codec.h"

#include <algorithm>

namespace kestrel::app {

namespace {

// The caller must ensure four bytes exist at `at`. The top byte is widened first because shifting
// 0x80 or more by 24 would overflow int.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::size_t icon_image_count(std::span<const std::uint8_t> ico) {
  // ICONDIR: reserved u16 = 0, type u16 = 1, count u16; then 16-byte entries: width u8, height u8,
  // colours u8, reserved u8, planes u16, bits u16, size u32, offset u32.
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) return 0;
  const std::size_t count = ico[4] | (ico[5] << 8);
  // The stated count is capped by the entries that fit: a 40-byte file claiming 3 has room for (40
  // - 6) / 16 = 2.
  return std::min(count, (ico.size() - 6) / 16);
}

std::expected<IconImage, std::string> icon_image(std::span<const std::uint8_t> ico, std::size_t index) {
  if (index >= icon_image_count(ico)) return std::unexpected(std::string("not an icon file, or no such image in it"));
  // For index 1 the entry starts at 22, with its size at 30 and offset at 34.
  const std::size_t entry = 6 + 16 * index;
  const std::uint64_t size = le32(ico, entry + 8);
  const std::uint64_t offset = le32(ico, entry + 12);
  // Testing the offset first keeps the subtraction from wrapping.
  if (offset > ico.size() || size > ico.size() - offset)
    return std::unexpected(std::string("icon entry out of bounds"));
  auto picture = ico.subspan(offset, size);
  if (image::sniff_format(picture) != image::ImageFormat::Png)
    return std::unexpected(std::string("icon entry is not a PNG"));
  auto decoded = image::decode_image(picture, image::ImageFormat::Png, image::DecodeLimits::bytes(64u * 1024 * 1024));
  if (!decoded) return std::unexpected(decoded.error());
  // Dimensions come from the decoded picture, since the entry's one-byte fields cannot hold 256.
  return IconImage{static_cast<int>(decoded->width), static_cast<int>(decoded->height), std::move(decoded->rgba)};
}

std::expected<IconImage, std::string> first_icon_image(std::span<const std::uint8_t> ico) { return icon_image(ico, 0); }

std::expected<IconImage, std::string> window_icon() {
  auto ico = find_ui_asset("/icon.ico");
  if (!ico) return std::unexpected(std::string("no icon.ico in the front end"));
  return first_icon_image(ico->bytes);
}

}  // namespace kestrel::app
