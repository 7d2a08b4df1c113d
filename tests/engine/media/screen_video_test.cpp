#include "engine/media/screen_video.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "base/log.h"

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Px = std::array<std::uint8_t, 4>;

constexpr std::uint8_t kKey = 0x10;
constexpr std::uint8_t kDelta = 0x20;

Bytes header(std::uint8_t frame_byte, std::uint16_t w, std::uint16_t h, std::uint8_t block_byte) {
  return {frame_byte,
          static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w),
          static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h),
          block_byte};
}

void append(Bytes& b, std::initializer_list<std::uint8_t> more) { b.insert(b.end(), more); }

Px pixel(const VideoFrame& f, std::uint32_t x, std::uint32_t y) {
  std::size_t i = (std::size_t{y} * f.width + x) * 4;
  return {f.rgba[i], f.rgba[i + 1], f.rgba[i + 2], f.rgba[i + 3]};
}

// A frame filled with one colour, standing in for the stream's previous picture.
VideoFrame filled(std::uint32_t w, std::uint32_t h, Px c) {
  VideoFrame f{{}, w, h};
  for (std::uint32_t i = 0; i < w * h; ++i) f.rgba.insert(f.rgba.end(), c.begin(), c.end());
  return f;
}

constexpr Px kTransparent{0, 0, 0, 0};
constexpr Px kRed{255, 0, 0, 255};
constexpr Px kGreen{0, 255, 0, 255};
constexpr Px kGrey{10, 20, 30, 255};

TEST(ScreenVideoTest, ColourBytesExpandFiveBitChannels) {
  struct Row {
    std::uint8_t hi, lo;
    Px want;
  };
  const Row rows[] = {
      {0x7F, 0xFF, {255, 255, 255, 255}}, {0x7C, 0x00, {255, 0, 0, 255}}, {0x80, 0x00, {0, 0, 0, 255}},
      {0xFF, 0xFF, {255, 255, 255, 255}}, {0x03, 0xE0, {0, 255, 0, 255}}, {0x00, 0x1F, {0, 0, 255, 255}},
      // Channel values 1, 4 and 16: c·8 plus the top three bits of c.
      {0x04, 0x90, {8, 33, 132, 255}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int{r.hi} << " " << int{r.lo});
    // As the second colour of a direct block (a first byte with bit 7 set would mark a palette
    // block) and as a palette colour: both decode alike.
    Bytes direct = header(kKey, 2, 1, 0x00);
    append(direct, {0x00, 0x00, r.hi, r.lo});
    Bytes palette = header(kKey, 2, 1, 0x00);
    append(palette, {0x80, 0x01, r.hi, r.lo, 0x00, 0x00});
    auto d = decode_screen_video_v1(direct, nullptr);
    auto p = decode_screen_video_v1(palette, nullptr);
    ASSERT_TRUE(d && p);
    EXPECT_EQ(pixel(*d, 1, 0), r.want);
    EXPECT_EQ(pixel(*p, 0, 0), r.want);
    EXPECT_EQ(pixel(*p, 1, 0), r.want);
  }
}

TEST(ScreenVideoTest, RefusesShortPayloadsAndEmptyOrHugeSizes) {
  struct Row {
    const char* name;
    Bytes payload;
    const char* warning;
  };
  Bytes seven = header(kKey, 4, 4, 0);
  seven.push_back(0x00);
  auto with_color = [](Bytes b) {
    append(b, {0x7C, 0x00});
    return b;
  };
  const Row rows[] = {
      {"7 bytes", seven, "[VideoDecoder] ScreenVideo data too short: 7 bytes"},
      {"empty", {}, "[VideoDecoder] ScreenVideo data too short: 0 bytes"},
      {"width 0", with_color(header(kKey, 0, 4, 0)), "[VideoDecoder] Invalid video dimensions: 0x4"},
      {"height 0", with_color(header(kKey, 4, 0, 0)), "[VideoDecoder] Invalid video dimensions: 4x0"},
      // 16 GiB of pixels from a 2-byte width and height is refused before anything is allocated.
      {"over the limit", with_color(header(kKey, 65535, 65535, 0)),
       "[VideoDecoder] Invalid video dimensions: 65535x65535"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::Capture logs;
    EXPECT_FALSE(decode_screen_video_v1(r.payload, nullptr));
    EXPECT_EQ(logs.count(log::Level::Warn, r.warning), 1u);
  }
}

TEST(ScreenVideoTest, EightBytesDecodeTheFirstPixel) {
  Bytes p = header(kKey, 2, 2, 0x00);
  append(p, {0x7C, 0x00});
  log::Capture logs;
  auto f = decode_screen_video_v1(p, nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 2u);
  EXPECT_EQ(f->height, 2u);
  ASSERT_EQ(f->rgba.size(), 16u);
  EXPECT_EQ(pixel(*f, 0, 0), kRed);
  EXPECT_EQ(pixel(*f, 1, 0), kTransparent);
  EXPECT_EQ(pixel(*f, 0, 1), kTransparent);
  auto lines = logs.find(log::Level::Info, "[VideoDecoder] ScreenVideo V1:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[VideoDecoder] ScreenVideo V1: 2x2, block=16x16, grid=1x1, keyframe=true, data=8 bytes");
  EXPECT_EQ(lines[0].target, "kestrel_lib::engine::video_decoder");
}

// Direct blocks in grid order for a whole picture of 15-bit colours, encoded the way the decoder
// reads them: block rows from the top, pixels within a block row by row from its top row.
Bytes encode_direct(const std::vector<std::uint16_t>& colors, std::uint16_t w, std::uint16_t h,
                    std::uint8_t block_byte) {
  Bytes p = header(kKey, w, h, block_byte);
  const std::uint32_t bw = ((block_byte >> 4) + 1) * 16, bh = ((block_byte & 15) + 1) * 16;
  for (std::uint32_t by = 0; by < h; by += bh) {
    for (std::uint32_t bx = 0; bx < w; bx += bw) {
      for (std::uint32_t y = by; y < std::min<std::uint32_t>(h, by + bh); ++y) {
        for (std::uint32_t x = bx; x < std::min<std::uint32_t>(w, bx + bw); ++x) {
          std::uint16_t c = colors[y * w + x];
          append(p, {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)});
        }
      }
    }
  }
  return p;
}

TEST(ScreenVideoTest, BlockGridMatchesAReferenceEncoding) {
  struct Row {
    std::uint16_t w, h;
    std::uint8_t block_byte;
    const char* geometry;
  };
  const Row rows[] = {
      {100, 50, 0x00, "block=16x16, grid=7x4"},   // last column 4 wide, last row 2 high
      {100, 50, 0x31, "block=64x32, grid=2x2"},
      {16, 16, 0x00, "block=16x16, grid=1x1"},
      {17, 1, 0xFF, "block=256x256, grid=1x1"},   // one block larger than the picture
      {300, 70, 0x12, "block=32x48, grid=10x2"},
  };
  std::mt19937 rng(1234);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.geometry);
    std::vector<std::uint16_t> colors(std::size_t{r.w} * r.h);
    for (auto& c : colors) c = static_cast<std::uint16_t>(rng() & 0x7FFF);
    Bytes p = encode_direct(colors, r.w, r.h, r.block_byte);
    // Bytes after the last block are never read.
    append(p, {0x7F, 0xFF, 0x7F, 0xFF});

    log::Capture logs;
    auto f = decode_screen_video_v1(p, nullptr);
    ASSERT_TRUE(f);
    EXPECT_EQ(logs.count(log::Level::Info, r.geometry), 1u);
    ASSERT_EQ(f->rgba.size(), std::size_t{r.w} * r.h * 4);
    int wrong = 0;
    for (std::uint32_t y = 0; y < r.h; ++y) {
      for (std::uint32_t x = 0; x < r.w; ++x) {
        std::uint16_t c = colors[y * r.w + x];
        auto ch = [](unsigned v) { return static_cast<std::uint8_t>(v * 8 + v / 4); };
        Px want{ch((c >> 10) & 31), ch((c >> 5) & 31), ch(c & 31), 255};
        if (pixel(*f, x, y) != want && ++wrong <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(ScreenVideoTest, PaletteIndicesAtOrPastTheSizeKeepThePixel) {
  // One 3×1 block: palette of red and green, indices 0, 5, 1.
  Bytes p = header(kDelta, 3, 1, 0x00);
  append(p, {0x80, 0x02, 0x7C, 0x00, 0x03, 0xE0, 0x00, 0x05, 0x01});
  VideoFrame previous = filled(3, 1, kGrey);
  auto f = decode_screen_video_v1(p, &previous);
  ASSERT_TRUE(f);
  EXPECT_EQ(pixel(*f, 0, 0), kRed);
  EXPECT_EQ(pixel(*f, 1, 0), kGrey);
  EXPECT_EQ(pixel(*f, 2, 0), kGreen);
  EXPECT_EQ(previous, filled(3, 1, kGrey)) << "the previous frame is left alone";

  // The same key frame: the kept pixel has nothing beneath it.
  p[0] = kKey;
  f = decode_screen_video_v1(p, &previous);
  ASSERT_TRUE(f);
  EXPECT_EQ(pixel(*f, 1, 0), kTransparent);
}

TEST(ScreenVideoTest, BrokenBlocksConsumeOnlyWhatTheyRead) {
  // A 32×16 picture of two 16×16 blocks; the second block shows where the first one stopped.
  struct Row {
    const char* name;
    Bytes blocks;
    Px first_block, second_block_0, second_block_1;
  };
  const Row rows[] = {
      // Empty palette: B and N are consumed, the block stays as it was.
      {"palette of 0", {0x80, 0x00, 0x7C, 0x00, 0x03, 0xE0}, kTransparent, kRed, kGreen},
      // A palette the payload cannot hold: B and N are consumed, its colours read as the next block.
      {"palette cut short", {0x80, 0x05, 0x7C, 0x00, 0x03, 0xE0}, kTransparent, kRed, kGreen},
      // Index bytes running out end the block; the next block has nothing left.
      {"indices cut short", {0x80, 0x01, 0x7C, 0x00, 0x00, 0x00}, kRed, kTransparent, kTransparent},
      // A palette B as the last byte.
      {"lone palette byte", {0x7C, 0x00, 0x80}, kRed, kTransparent, kTransparent},
      // A direct block whose last colour lacks its second byte.
      {"odd direct data", {0x7C, 0x00, 0x03}, kRed, kTransparent, kTransparent},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes p = header(kKey, 32, 16, 0x00);
    p.insert(p.end(), r.blocks.begin(), r.blocks.end());
    auto f = decode_screen_video_v1(p, nullptr);
    ASSERT_TRUE(f);
    EXPECT_EQ(pixel(*f, 0, 0), r.first_block);
    EXPECT_EQ(pixel(*f, 16, 0), r.second_block_0);
    EXPECT_EQ(pixel(*f, 17, 0), r.second_block_1);
    EXPECT_EQ(pixel(*f, 31, 15), kTransparent);
  }
}

TEST(ScreenVideoTest, KeyAndDeltaFramesAndThePreviousFrame) {
  // Data for the first 16×16 block only (one palette of red, every index 0) of a 32×32 picture.
  auto payload = [](std::uint8_t frame_byte) {
    Bytes p = header(frame_byte, 32, 32, 0x00);
    append(p, {0x80, 0x01, 0x7C, 0x00});
    p.insert(p.end(), 256, 0x00);
    return p;
  };
  const VideoFrame previous = filled(32, 32, kGrey);
  // Covers the first 17 pixels' bytes of the first row.
  const VideoFrame smaller = filled(17, 1, kGrey);
  struct Row {
    const char* name;
    std::uint8_t frame_byte;
    const VideoFrame* previous;
    Px at_16_0, at_31_31;
  };
  const Row rows[] = {
      {"key frame, previous given", kKey, &previous, kTransparent, kTransparent},
      {"key frame, low bits set", 0x1F, &previous, kTransparent, kTransparent},
      {"delta frame, previous given", kDelta, &previous, kGrey, kGrey},
      {"delta frame, frame byte 0", 0x00, &previous, kGrey, kGrey},
      {"delta frame, no previous", kDelta, nullptr, kTransparent, kTransparent},
      {"delta frame, smaller previous", kDelta, &smaller, kGrey, kTransparent},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::Capture logs;
    auto f = decode_screen_video_v1(payload(r.frame_byte), r.previous);
    ASSERT_TRUE(f);
    EXPECT_EQ(pixel(*f, 0, 0), kRed);
    EXPECT_EQ(pixel(*f, 15, 15), kRed);
    EXPECT_EQ(pixel(*f, 16, 0), r.at_16_0);
    EXPECT_EQ(pixel(*f, 31, 31), r.at_31_31);
    bool key = (r.frame_byte >> 4) == 1;
    EXPECT_EQ(logs.count(log::Level::Info, key ? "keyframe=true" : "keyframe=false"), 1u);
  }
}

}  // namespace
}  // namespace kestrel
