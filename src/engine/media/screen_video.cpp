#include "engine/media/screen_video.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/log.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel_lib::engine::video_decoder";

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// A 15-bit colour (bit 15 ignored): each 5-bit channel c becomes c << 3 with its top three bits
// repeated below, so 0 maps to 0 and 31 to 255.
Rgb decode_color(std::uint8_t hi, std::uint8_t lo) {
  unsigned v = (unsigned{hi} << 8) | lo;
  auto expand = [](unsigned c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); };
  return {expand((v >> 10) & 31), expand((v >> 5) & 31), expand(v & 31)};
}

// The pixel rectangle of one block, clipped to the image.
struct BlockRect {
  std::uint32_t x0, y0, x1, y1;
};

class Canvas {
 public:
  Canvas(std::vector<std::uint8_t>& rgba, std::uint32_t width) : rgba_(rgba), width_(width) {}

  void put(std::uint32_t x, std::uint32_t y, Rgb c) {
    std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 4;
    rgba_[i] = c.r;
    rgba_[i + 1] = c.g;
    rgba_[i + 2] = c.b;
    rgba_[i + 3] = 255;
  }

 private:
  std::vector<std::uint8_t>& rgba_;
  std::uint32_t width_;
};

// Visits the block's pixels row by row from its top row, left to right, while `step` answers true.
template <class Step>
void for_each_pixel(const BlockRect& r, Step step) {
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    for (std::uint32_t x = r.x0; x < r.x1; ++x) {
      if (!step(x, y)) return;
    }
  }
}

// Palette block: B (bit 7 set), N, N colours of 2 bytes, then one index byte per pixel; an index
// of N or more leaves its pixel alone. Answers the position after what was read.
std::size_t palette_block(std::span<const std::uint8_t> data, std::size_t p, const BlockRect& rect, Canvas& canvas) {
  const std::size_t n = data.size();
  if (p + 1 >= n) return n;  // a lone B
  const unsigned count = data[p + 1];
  // An empty palette, or one that the payload cannot hold, is skipped over with its two bytes.
  if (count == 0 || p + 2 + 2 * std::size_t{count} > n) return p + 2;
  std::array<Rgb, 256> palette;
  for (unsigned i = 0; i < count; ++i) palette[i] = decode_color(data[p + 2 + 2 * i], data[p + 3 + 2 * i]);
  p += 2 + 2 * std::size_t{count};
  for_each_pixel(rect, [&](std::uint32_t x, std::uint32_t y) {
    if (p >= n) return false;
    unsigned index = data[p++];
    if (index < count) canvas.put(x, y, palette[index]);
    return true;
  });
  return p;
}

// Direct block: one 2-byte colour per pixel, the block's first byte being the first colour's
// high byte. Answers the position after what was read.
std::size_t direct_block(std::span<const std::uint8_t> data, std::size_t p, const BlockRect& rect, Canvas& canvas) {
  const std::size_t n = data.size();
  for_each_pixel(rect, [&](std::uint32_t x, std::uint32_t y) {
    if (n - p < 2) return false;
    canvas.put(x, y, decode_color(data[p], data[p + 1]));
    p += 2;
    return true;
  });
  // A single byte left over cannot form a colour; it is consumed with the block.
  return n - p < 2 ? n : p;
}

}  // namespace

std::optional<VideoFrame> decode_screen_video_v1(std::span<const std::uint8_t> payload, const VideoFrame* previous) {
  if (payload.size() < 8) {
    log::warn(kTarget, "[VideoDecoder] ScreenVideo data too short: {} bytes", payload.size());
    return std::nullopt;
  }
  const bool key_frame = (payload[0] >> 4) == 1;
  const std::uint32_t width = (std::uint32_t{payload[1]} << 8) | payload[2];
  const std::uint32_t height = (std::uint32_t{payload[3]} << 8) | payload[4];
  const std::uint64_t byte_count = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || byte_count > kVideoFrameByteLimit) {
    log::warn(kTarget, "[VideoDecoder] Invalid video dimensions: {}x{}", width, height);
    return std::nullopt;
  }
  const std::uint32_t block_w = ((payload[5] >> 4) + 1u) * 16;
  const std::uint32_t block_h = ((payload[5] & 15) + 1u) * 16;
  const std::uint32_t cols = (width + block_w - 1) / block_w;
  const std::uint32_t rows = (height + block_h - 1) / block_h;
  log::info(kTarget, "[VideoDecoder] ScreenVideo V1: {}x{}, block={}x{}, grid={}x{}, keyframe={}, data={} bytes",
            width, height, block_w, block_h, cols, rows, key_frame, payload.size());

  VideoFrame frame{std::vector<std::uint8_t>(static_cast<std::size_t>(byte_count), 0), width, height};
  if (previous && !key_frame) {
    std::size_t n = std::min(previous->rgba.size(), frame.rgba.size());
    if (n) std::memcpy(frame.rgba.data(), previous->rgba.data(), n);
  }

  Canvas canvas(frame.rgba, width);
  std::size_t p = 6;
  for (std::uint32_t row = 0; row < rows && p < payload.size(); ++row) {
    for (std::uint32_t col = 0; col < cols && p < payload.size(); ++col) {
      const std::uint32_t x0 = col * block_w;
      const std::uint32_t y0 = row * block_h;
      const BlockRect rect{x0, y0, std::min(width, x0 + block_w), std::min(height, y0 + block_h)};
      p = (payload[p] & 0x80) ? palette_block(payload, p, rect, canvas) : direct_block(payload, p, rect, canvas);
    }
  }
  return frame;
}

}  // namespace kestrel
