#include "engine/media/screen_video.h"

#include "base/log.h"
#include "swf/inflate.h"

#include <algorithm>
#include <cstring>
#include <expected>
#include <vector>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kVideoDecoder;

// Frame byte and the four bytes of block and image sides.
constexpr std::size_t kHeaderSize = 5;

// Bits of the version 2 format byte that come before a block's data.
constexpr std::uint8_t kHasDiffBlocks = 0x04;
constexpr std::uint8_t kZlibPrimeCurrent = 0x02;
constexpr std::uint8_t kZlibPrimePrevious = 0x01;

struct Packet {
  bool key_frame = false;
  std::uint32_t width = 0, height = 0;
  std::uint32_t block_w = 0, block_h = 0;
  std::uint32_t cols = 0, rows = 0;
};

// Inflates one block's zlib data to exactly `size` bytes; nothing when the stream is damaged or
// holds fewer bytes. A stream that holds more is read only as far as the block (the block's own
// length already bounds the input). A block of no rows needs a stream that ends, seen through a
// one-byte look-ahead.
std::optional<swf::Bytes> inflate_exact(std::span<const std::uint8_t> in, std::size_t size) {
  if (size == 0) {
    auto probe = swf::inflate_zlib(in, 1);
    if (!probe || !probe->stream_end) return std::nullopt;
    return swf::Bytes{};
  }
  auto out = swf::inflate_zlib(in, size, size);
  if (!out || out->data.size() != size) return std::nullopt;
  return std::move(out->data);
}

class Decoder {
 public:
  Decoder(const Packet& packet, VideoFrame& frame) : p_(packet), frame_(frame) {}

  // Writes the rows [first, first + count) of the block at (col, row) of the grid, counted from
  // the block's bottom row, from BGR data whose rows run bottom-up.
  void put_rows(std::uint32_t col, std::uint32_t row, std::uint32_t first, std::uint32_t count,
                std::span<const std::uint8_t> bgr) {
    const std::uint32_t x0 = col * p_.block_w;
    const std::uint32_t w = block_width(col);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t y = p_.height - 1 - (row * p_.block_h + first + k);
      std::uint8_t* px = frame_.rgba.data() + (std::size_t{y} * p_.width + x0) * 4;
      const std::uint8_t* src = bgr.data() + std::size_t{k} * w * 3;
      for (std::uint32_t x = 0; x < w; ++x, px += 4, src += 3) {
        px[0] = src[2];
        px[1] = src[1];
        px[2] = src[0];
        px[3] = 255;
      }
    }
  }

  std::uint32_t block_width(std::uint32_t col) const { return std::min(p_.block_w, p_.width - col * p_.block_w); }
  std::uint32_t block_height(std::uint32_t row) const { return std::min(p_.block_h, p_.height - row * p_.block_h); }

 private:
  const Packet& p_;
  VideoFrame& frame_;
};

// Reads the frame byte and the packet's sides; nothing (with the warnings) when they are unusable.
std::optional<Packet> read_packet_header(std::span<const std::uint8_t> payload, ScreenVideoBound bound) {
  if (payload.size() < kHeaderSize) {
    log::warn(kTarget, "[VideoDecoder] ScreenVideo data too short: {} bytes", payload.size());
    return std::nullopt;
  }
  Packet p;
  p.key_frame = (payload[0] >> 4) == 1;
  p.block_w = ((payload[1] >> 4) + 1u) * 16;
  p.width = ((payload[1] & 0x0Fu) << 8) | payload[2];
  p.block_h = ((payload[3] >> 4) + 1u) * 16;
  p.height = ((payload[3] & 0x0Fu) << 8) | payload[4];
  if (p.width == 0 || p.height == 0 || p.width > bound.width || p.height > bound.height) {
    log::warn(kTarget, "[VideoDecoder] Invalid video dimensions: {}x{}", p.width, p.height);
    return std::nullopt;
  }
  p.cols = (p.width + p.block_w - 1) / p.block_w;
  p.rows = (p.height + p.block_h - 1) / p.block_h;
  return p;
}

// The frame buffer a packet starts from: the previous picture for a delta frame of the same
// size, else transparent black. The sides are at most 4095, so the buffer stays below 64 MiB.
VideoFrame starting_frame(const Packet& p, const VideoFrame* previous) {
  if (previous && !p.key_frame && previous->width == p.width && previous->height == p.height &&
      previous->rgba.size() == std::size_t{p.width} * p.height * 4) {
    return *previous;
  }
  return VideoFrame{std::vector<std::uint8_t>(std::size_t{p.width} * p.height * 4, 0), p.width, p.height};
}

// One block's bytes as the packet stores them: a big-endian 16-bit length, then that many bytes.
struct BlockBytes {
  std::span<const std::uint8_t> data;  // what the packet holds of them
  bool unchanged = false;              // a length of 0: the block keeps its pixels
};

// Reads the block at `at` and moves `at` past it; nothing when the packet ends before the block's
// length field (the blocks from here on stay as they were). A length that runs past the packet
// is cut to what the packet holds.
std::optional<BlockBytes> next_block(std::span<const std::uint8_t> payload, std::size_t& at) {
  if (at > payload.size() || payload.size() - at < 2) return std::nullopt;
  const std::size_t size = (std::size_t{payload[at]} << 8) | payload[at + 1];
  at += 2;
  BlockBytes block;
  block.unchanged = size == 0;
  block.data = payload.subspan(at, std::min(size, payload.size() - at));
  at += block.data.size();
  return block;
}

// What a block's pixels are: the rows [first, first + count) counted from the block's bottom
// row, as a zlib stream.
struct BlockPixels {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::span<const std::uint8_t> zlib;
};

enum class BlockFault : std::uint8_t { Damaged, Unsupported };

// Version 2 block data: a format byte (bits 4-3 colour depth, 0 for 24-bit; bit 2 a row range
// follows; bits 1-0 zlib priming), then, with the row range, its first row and row count, then
// the zlib stream. A block of `height` rows.
std::expected<BlockPixels, BlockFault> read_v2_block(std::span<const std::uint8_t> data, std::uint32_t height) {
  if (data.empty()) return std::unexpected(BlockFault::Damaged);
  const std::uint8_t format = data[0];
  const unsigned depth = (format >> 3) & 3;
  if (depth != 0 || (format & (kZlibPrimeCurrent | kZlibPrimePrevious))) {
    log::warn(kTarget, "[VideoDecoder] ScreenVideo V2 block format {:#04x} is not supported", format);
    return std::unexpected(BlockFault::Unsupported);
  }
  if ((format & kHasDiffBlocks) == 0) return BlockPixels{0, height, data.subspan(1)};
  if (data.size() < 3) return std::unexpected(BlockFault::Damaged);
  const BlockPixels pixels{data[1], data[2], data.subspan(3)};
  if (pixels.first + pixels.count > height) return std::unexpected(BlockFault::Damaged);
  return pixels;
}

// Decodes the blocks that follow the header (and flags byte) at `at`.
std::optional<VideoFrame> decode_blocks(std::span<const std::uint8_t> payload, std::size_t at, const Packet& p,
                                        const VideoFrame* previous, int version) {
  log::info(kTarget, "[VideoDecoder] ScreenVideo V{}: {}x{}, block={}x{}, grid={}x{}, keyframe={}, data={} bytes",
            version, p.width, p.height, p.block_w, p.block_h, p.cols, p.rows, p.key_frame, payload.size());
  VideoFrame frame = starting_frame(p, previous);
  Decoder decoder(p, frame);
  bool damaged = false;
  const auto finished = [&] {
    if (damaged) log::warn(kTarget, "[VideoDecoder] ScreenVideo frame has damaged blocks; they keep their pixels");
    return std::optional<VideoFrame>(std::move(frame));
  };
  for (std::uint32_t row = 0; row < p.rows; ++row) {
    for (std::uint32_t col = 0; col < p.cols; ++col) {
      const auto block = next_block(payload, at);
      if (!block) return finished();  // the data ends: the remaining blocks stay
      if (block->unchanged) continue;
      const std::uint32_t w = decoder.block_width(col);
      const std::uint32_t h = decoder.block_height(row);
      std::expected<BlockPixels, BlockFault> pixels = BlockPixels{0, h, block->data};
      if (version == 2) pixels = read_v2_block(block->data, h);
      if (!pixels && pixels.error() == BlockFault::Unsupported) return std::nullopt;
      const auto bgr = pixels ? inflate_exact(pixels->zlib, std::size_t{w} * pixels->count * 3) : std::nullopt;
      if (!bgr) {
        damaged = true;
        continue;
      }
      decoder.put_rows(col, row, pixels->first, pixels->count, *bgr);
    }
  }
  return finished();
}

}  // namespace

std::optional<VideoFrame> decode_screen_video_v1(std::span<const std::uint8_t> payload, const VideoFrame* previous,
                                                 ScreenVideoBound bound) {
  auto packet = read_packet_header(payload, bound);
  if (!packet) return std::nullopt;
  return decode_blocks(payload, kHeaderSize, *packet, previous, 1);
}

std::optional<VideoFrame> decode_screen_video_v2(std::span<const std::uint8_t> payload, const VideoFrame* previous,
                                                 ScreenVideoBound bound) {
  auto packet = read_packet_header(payload, bound);
  if (!packet) return std::nullopt;
  // Flags byte: 6 reserved bits, a key-frame image, palette information.
  if (payload.size() > kHeaderSize && (payload[kHeaderSize] & 0x03) != 0) {
    log::warn(kTarget, "[VideoDecoder] ScreenVideo V2 with {} is not supported",
              (payload[kHeaderSize] & 0x01) ? "palette information" : "a key-frame image");
    return std::nullopt;
  }
  return decode_blocks(payload, kHeaderSize + 1, *packet, previous, 2);
}

}  // namespace kestrel
