#pragma once
// Screen Video payloads written by the published bitstream, and the FLV file around them that
// lets FFmpeg's own decoders read the same payloads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace kestrel::test {

// A picture as RGB bytes, rows top to bottom.
struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

struct ScreenVideoOptions {
  std::uint8_t codec = 3;  // 3 or 6
  bool key_frame = true;
  std::uint32_t block_width = 16, block_height = 16;  // multiples of 16, at most 256
  // Blocks (numbered in stream order: rows from the bottom, left to right) written with length 0.
  std::function<bool(std::uint32_t block)> unchanged = [](std::uint32_t) { return false; };
  // Version 2 only: the rows of each block that are written, counted from the block's bottom.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> row_range;
  std::uint8_t v2_flags = 0;  // the version 2 flags byte (palette, key-frame image)
};

// The frame byte and the Screen Video packet of the picture.
std::vector<std::uint8_t> screen_video_payload(const RgbPicture& picture, const ScreenVideoOptions& options);

// An FLV file with one video tag per payload (10 frames per second).
void write_flv(const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& payloads);
// The video tag payloads of an FLV file, in order.
std::vector<std::vector<std::uint8_t>> flv_video_payloads(const std::filesystem::path& path);

}  // namespace kestrel::test
