#pragma once
// The window's 16 × 16 icon: the first picture of the embedded icon.ico, as RGBA rows from the
// top, not premultiplied (1,024 bytes).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kestrel::app {

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The number of images an .ico file lists; 0 when it is not one.
std::size_t icon_image_count(std::span<const std::uint8_t> ico);

// Image `index` of an .ico file (a PNG entry), decoded; fails on anything else.
std::expected<IconImage, std::string> icon_image(std::span<const std::uint8_t> ico, std::size_t index);

// The first image of an .ico file (a PNG entry), decoded; fails on anything else.
std::expected<IconImage, std::string> first_icon_image(std::span<const std::uint8_t> ico);

// The program's 16 × 16 window icon, from the embedded front end's icon.ico.
std::expected<IconImage, std::string> window_icon();

}  // namespace kestrel::app
