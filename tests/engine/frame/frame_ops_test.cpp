#include "engine/frame/frame_ops.h"

#include "engine/image/pixel_math.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace kestrel {
namespace {

// A frame whose pixel (x, y) is (x, y, x ^ y, 255) (coordinates below 256 in these tests).
std::vector<std::uint8_t> coordinate_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = static_cast<std::uint8_t>(x ^ y),
      p[3] = 255;
    }
  return px;
}

std::string text(const std::optional<CropConfig>& r) {
  return r ? fmt::format("({}, {}, {}, {})", r->x, r->y, r->width, r->height) : "none";
}

TEST(CropFrame, EvenSizeRuleAndPlacement) {
  struct Row {
    std::uint32_t w, h;
    CropConfig crop;
    std::uint32_t ox, oy, cw, ch;
  };
  const Row rows[] = {
      {100, 100, {95, 95, 20, 20}, 95, 95, 4, 4},  // 5 left on each axis, rounded down to even
      {100, 100, {10, 10, 0, 0}, 10, 10, 2, 2},    // a length of 0 acts as 1, which becomes 2
      {100, 100, {99, 99, 1, 1}, 98, 98, 2, 2},    // 1 left: 2 wide, moved back inside
      {100, 50, {500, 500, 7, 9}, 98, 48, 2, 2},   // origin clamped, then moved back
      {100, 100, {0, 0, 1000, 1000}, 0, 0, 100, 100},
      {101, 51, {0, 0, 101, 51}, 0, 0, 100, 50},  // odd frame: the even part
      {1, 1, {0, 0, 5, 5}, 0, 0, 1, 1},           // a 1-pixel frame stays 1
      {1, 8, {0, 3, 1, 3}, 0, 3, 1, 2},
      {10, 10, {3, 4, 5, 6}, 3, 4, 4, 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("{}x{} crop ({}, {}, {}, {})", r.w, r.h, r.crop.x, r.crop.y, r.crop.width, r.crop.height));
    const auto src = coordinate_frame(r.w, r.h);
    const RgbaImage out = crop_frame(src, r.w, r.h, r.crop);
    ASSERT_EQ(out.width, r.cw);
    ASSERT_EQ(out.height, r.ch);
    ASSERT_EQ(out.rgba.size(), std::size_t{r.cw} * r.ch * 4);
    // Top-left and bottom-right pixels come from the expected origin.
    EXPECT_EQ(out.rgba[0], r.ox);
    EXPECT_EQ(out.rgba[1], r.oy);
    const auto* last = &out.rgba[out.rgba.size() - 4];
    EXPECT_EQ(last[0], r.ox + r.cw - 1);
    EXPECT_EQ(last[1], r.oy + r.ch - 1);
  }
}

TEST(CropFrame, ZeroSizeOrShortBuffer) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const RgbaImage zero = crop_frame(bytes, 0, 5, {0, 0, 2, 2});
  EXPECT_EQ(zero.rgba, bytes);
  EXPECT_EQ(zero.width, 0u);
  EXPECT_EQ(zero.height, 5u);

  // Rows whose source lies past the given bytes are left zero.
  auto src = coordinate_frame(4, 4);
  src.resize(4 * 4 * 2);  // the first two rows only
  const RgbaImage out = crop_frame(src, 4, 4, {0, 0, 2, 4});
  ASSERT_EQ(out.rgba.size(), 2u * 4 * 4);
  EXPECT_EQ(out.rgba[8 + 1], 1);  // row 1 copied
  EXPECT_EQ(std::vector<std::uint8_t>(out.rgba.begin() + 16, out.rgba.end()), std::vector<std::uint8_t>(16, 0));
}

TEST(ResizeNearest, Cases) {
  const auto src = coordinate_frame(4, 2);
  auto half = resize_nearest(src, 4, 2, 2, 1);
  EXPECT_EQ(half, (std::vector<std::uint8_t>{0, 0, 0, 255, 2, 0, 2, 255}));  // row 0, columns 0 and 2

  auto doubled = resize_nearest(coordinate_frame(2, 1), 2, 1, 4, 2);
  EXPECT_EQ(doubled, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 1, 0, 1, 255, 1, 0, 1, 255,
                                                0, 0, 0, 255, 0, 0, 0, 255, 1, 0, 1, 255, 1, 0, 1, 255}));

  std::vector<std::uint8_t> short_src(src.begin(), src.end() - 1);
  EXPECT_EQ(resize_nearest(short_src, 4, 2, 4, 2), short_src);  // same size: the shorter copy
  // Target pixels whose source pixel is cut off stay zero.
  auto up = resize_nearest(short_src, 4, 2, 4, 2 * 2);
  EXPECT_EQ(std::vector<std::uint8_t>(up.end() - 4, up.end()), std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(up[up.size() - 8], 2);

  EXPECT_EQ(resize_nearest(src, 0, 2, 3, 1), std::vector<std::uint8_t>(12, 0));
  EXPECT_TRUE(resize_nearest(src, 4, 2, 0, 7).empty());
}

TEST(ParseHexColor, Table) {
  struct Row {
    const char* text;
    std::optional<RgbColor> expected;
  };
  const Row rows[] = {
      {"#FF3333", RgbColor{255, 51, 51}},
      {" 00ff00 ", RgbColor{0, 255, 0}},
      {"##0a0B0c", RgbColor{10, 11, 12}},
      {"\xE3\x80\x80#102030\xC2\xA0", RgbColor{16, 32, 48}},  // ideographic space, no-break space
      {"\t\n#abcdef\r", RgbColor{171, 205, 239}},
      {"+F+F+F", RgbColor{15, 15, 15}},
      {"#+0ff+1", RgbColor{0, 255, 1}},
      {"#FFF", std::nullopt},
      {"#FF33331", std::nullopt},
      {"red", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"#FF 333", std::nullopt},
      {"++FFFF", std::nullopt},
      {"-1FFFF", std::nullopt},
      {"F+FFFF", std::nullopt},
      {"#\xC3\xA9\xC3\xA9\xC3\xA9", std::nullopt},  // six bytes, not ASCII
      {"\xE2\x80\x8B#FFFFFF", std::nullopt},        // zero-width space is not white space
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_hex_color(r.text), r.expected);
  }
}

TEST(FlattenOnBackground, CompositesAndMakesOpaque) {
  std::vector<std::uint8_t> px = {200, 100, 0, 128, 10, 20, 30, 255, 10, 20, 30, 0, 0, 0, 0, 254};
  flatten_on_background(px, 4, 1, {255, 255, 255});
  EXPECT_EQ(px, (std::vector<std::uint8_t>{227, 177, 127, 255, 10, 20, 30, 255, 255, 255, 255, 255, 1, 1, 1, 255}));

  // Seeded random pixels against the formula computed directly per channel.
  std::mt19937 rng(3);
  std::vector<std::uint8_t> random_px(64 * 64 * 4);
  for (auto& b : random_px) b = static_cast<std::uint8_t>(rng());
  auto reference = random_px;
  const float bg[3] = {12, 200, 77};
  for (std::size_t i = 0; i < reference.size(); i += 4) {
    const float a = static_cast<float>(reference[i + 3]) / 255.0f;
    if (a < 0.999f) {
      for (int c = 0; c < 3; ++c) {
        reference[i + c] = static_cast<std::uint8_t>(
            std::clamp(std::round((1.0f - a) * bg[c] + a * static_cast<float>(reference[i + c])), 0.0f, 255.0f));
      }
    }
    reference[i + 3] = 255;
  }
  flatten_on_background(random_px, 64, 64, {12, 200, 77});
  EXPECT_EQ(random_px, reference);

  std::vector<std::uint8_t> short_px = {1, 2, 3, 4, 5, 6, 7};
  const auto before = short_px;
  flatten_on_background(short_px, 2, 1, {255, 0, 0});
  EXPECT_EQ(short_px, before);
}

// The library-free rounding used per channel agrees with std::round on every blend it sees.
TEST(RoundToByte, MatchesLibraryRoundingOnBlends) {
  int mismatches = 0;
  for (int bg = 0; bg < 256; bg += 17)
    for (int alpha = 0; alpha < 256; ++alpha)
      for (int c = 0; c < 256; ++c) {
        const float a = static_cast<float>(alpha) / 255.0f;
        const float v = (1.0f - a) * static_cast<float>(bg) + a * static_cast<float>(c);
        if (round_to_byte(v) != static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f))) ++mismatches;
      }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(round_to_byte(0.5f), 1);
  EXPECT_EQ(round_to_byte(254.5f), 255);
  EXPECT_EQ(round_to_byte(-3.0f), 0);
  EXPECT_EQ(round_to_byte(1e9f), 255);
  EXPECT_EQ(round_to_byte(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(ScaleCropRect, Table) {
  struct Row {
    std::optional<CropConfig> crop;
    std::uint32_t sw, sh, rw, rh;
    std::optional<CropConfig> expected;
  };
  const Row rows[] = {
      {std::nullopt, 640, 361, 640, 361, CropConfig{0, 0, 640, 360}},
      {std::nullopt, 640, 360, 640, 360, std::nullopt},
      {CropConfig{100, 50, 200, 100}, 550, 400, 1280, 720, CropConfig{233, 90, 464, 180}},
      {CropConfig{100, 50, 200, 100}, 550, 400, 550, 400, CropConfig{100, 50, 200, 100}},  // same size: unscaled
      {CropConfig{0, 0, 550, 400}, 550, 400, 1100, 800, std::nullopt},                     // the whole frame
      {CropConfig{10, 10, 1, 1}, 100, 100, 50, 50, CropConfig{5, 5, 2, 2}},                // below 2 becomes 1, then 2
      {CropConfig{10, 10, 30, 30}, 0, 100, 50, 50, CropConfig{10, 10, 30, 30}},            // no stage size: unscaled
      {CropConfig{4000000000u, 0, 4000000000u, 10}, 1, 1, 4000, 100, CropConfig{3998, 0, 2, 100}},  // saturates
      {std::nullopt, 640, 360, 0, 360, CropConfig{0, 0, 1, 360}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("{} stage {}x{} render {}x{}", text(r.crop), r.sw, r.sh, r.rw, r.rh));
    EXPECT_EQ(text(scale_crop_rect(r.crop, r.sw, r.sh, r.rw, r.rh)), text(r.expected));
  }
}

// The rectangle for an odd render size crops the frame to exactly its even size.
TEST(ScaleCropRect, OddRenderSizeCropsToEvenFrame) {
  const auto rect = scale_crop_rect(std::nullopt, 641, 361, 641, 361);
  ASSERT_TRUE(rect.has_value());
  std::vector<std::uint8_t> frame(std::size_t{641} * 361 * 4, 9);
  const RgbaImage out = crop_frame(frame, 641, 361, *rect);
  EXPECT_EQ(out.width, 640u);
  EXPECT_EQ(out.height, 360u);
}

}  // namespace
}  // namespace kestrel
