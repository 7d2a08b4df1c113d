#include "engine/render/cpu/swf_cpu_renderer.h"

#include "base/log.h"
#include "engine/render/render_test_util.h"
#include "support/frame_artifact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kestrel {
namespace {

using test::Pixel;
using test::pixel_at;
using test::solid_rect;
using test::solid_shape;

constexpr std::uint32_t kWhite = background_word(255, 255, 255, 255);
constexpr std::uint32_t kClear = background_word(0, 0, 0, 0);

// Every pixel of the frame is `inside` where covered(x, y) holds and `outside` elsewhere.
template <class Covered>
void expect_coverage(const RenderedFrame& frame, Covered covered, Pixel inside, Pixel outside, std::string_view name) {
  int wrong = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const Pixel want = covered(x, y) ? inside : outside;
      if (pixel_at(frame, x, y) != want && ++wrong <= 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
    }
  }
  EXPECT_EQ(wrong, 0);
  if (wrong > 0) test::save_frame_if_failed(frame, name);
}

TEST(CpuRendererBlend, IntegerSourceOverTable) {
  struct Row {
    const char* name;
    Color color;
    std::uint32_t background;
    Pixel want;
  };
  const Row rows[] = {
      {"half black over opaque white", {0, 0, 0, 0.5f}, kWhite, {128, 128, 128, 255}},
      {"translucent over transparent keeps its bytes", {1, 0.5f, 0.25f, 0.6f}, kClear, {255, 127, 63, 153}},
      {"opaque replaces", {0.2f, 0.4f, 0.6f, 1}, background_word(9, 9, 9, 9), {51, 102, 153, 255}},
      {"alpha 0 draws nothing", {1, 1, 1, 0}, background_word(1, 2, 3, 4), {1, 2, 3, 4}},
      // F = 128 × 128 = 16384, new alpha 127 + 64 = 191, red 32385 / 191, blue 16384 / 191.
      {"over a half-transparent destination", {1, 0, 0, 127.9f / 255}, background_word(0, 0, 255, 128), {169, 0, 85, 191}},
      {"channels above 1 and below 0 are limited", {2, -1, NAN, 1}, kClear, {255, 0, 0, 255}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CpuRenderer renderer(4, 4);
    const RenderShape shape = solid_rect(0, 0, 4, 4, row.color);
    const RenderedFrame frame = renderer.render(row.background, {&shape, 1});
    EXPECT_EQ(pixel_at(frame, 0, 2), row.want);  // off the diagonal both triangles cover
  }
}

// The blend as written: F = da × (255 − a), new alpha a + F / 255, each channel
// (c × a + d × F / 255) / new alpha limited to 255.
Pixel reference_blend(Pixel src, Pixel dst) {
  const std::uint32_t a = src[3];
  if (a == 0) return dst;
  if (a == 255) return src;
  const std::uint32_t f = dst[3] * (255 - a);
  const std::uint32_t na = a + f / 255;
  Pixel out{};
  for (int i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (src[i] * a + dst[i] * f / 255) / na));
  out[3] = static_cast<std::uint8_t>(na);
  return out;
}

TEST(CpuRendererBlend, MatchesTheReferenceOnRandomColours) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  CpuRenderer renderer(1, 1);
  int wrong = 0;
  for (int i = 0; i < 20000; ++i) {
    const Pixel src{std::uint8_t(byte(rng)), std::uint8_t(byte(rng)), std::uint8_t(byte(rng)), std::uint8_t(byte(rng))};
    Pixel dst{std::uint8_t(byte(rng)), std::uint8_t(byte(rng)), std::uint8_t(byte(rng)), std::uint8_t(byte(rng))};
    if (i % 3 == 0) dst[3] = 255;  // opaque destinations are the common case
    // (b + 0.5) / 255 turns back into the byte b.
    const auto unit = [](std::uint8_t b) { return (b + 0.5f) / 255.0f; };
    const RenderShape tri =
        solid_shape({{0, 0}, {4, 0}, {0, 4}}, {0, 1, 2}, {unit(src[0]), unit(src[1]), unit(src[2]), unit(src[3])});
    const Pixel got = pixel_at(renderer.render(test::word(dst), {&tri, 1}), 0, 0);
    if (got != reference_blend(src, dst) && ++wrong <= 5) {
      ADD_FAILURE() << "src " << +src[0] << "," << +src[1] << "," << +src[2] << "," << +src[3] << " dst " << +dst[0]
                    << "," << +dst[1] << "," << +dst[2] << "," << +dst[3];
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(CpuRenderer, EmptyAndDegenerateShapesLeaveTheBackground) {
  const Color red{1, 0, 0, 1};
  std::vector<RenderShape> shapes;
  shapes.push_back(RenderShape{});                                                         // no vertices
  shapes.push_back(solid_shape({{0, 0}, {8, 0}, {0, 8}}, {0, 1}, red));                    // two indices
  shapes.push_back(solid_shape({{0, 0}, {8, 0}, {0, 8}}, {0, 1, 3}, red));                 // index out of range
  shapes.push_back(solid_shape({{0, 0}, {8, 0}, {0, 0.4f}}, {0, 1, 2}, red));              // 0.4 px tall
  shapes.push_back(solid_shape({{-10, 0}, {-1, 0}, {-5, 8}}, {0, 1, 2}, red));             // left of the image
  shapes.push_back(solid_shape({{0, -10}, {8, -10}, {4, -1.5f}}, {0, 1, 2}, red));         // above the image
  shapes.push_back(solid_shape({{20, 0}, {30, 0}, {25, 8}}, {0, 1, 2}, red));              // right of the image
  shapes.push_back(solid_shape({{0, 9}, {8, 9}, {4, 30}}, {0, 1, 2}, red));                // below the image
  shapes.push_back(solid_shape({{NAN, 0}, {8, 0}, {0, 8}}, {0, 1, 2}, red));               // not a number
  shapes.push_back(solid_shape({{0, 0}, {INFINITY, 0}, {0, -INFINITY}}, {0, 1, 2}, red));  // infinite
  CpuRenderer renderer(8, 8);
  const RenderedFrame empty = renderer.render(kWhite, {});
  EXPECT_EQ(empty.rgba, std::vector<std::uint8_t>(8 * 8 * 4, 255));
  EXPECT_EQ(empty.width, 8u);
  EXPECT_EQ(empty.height, 8u);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(renderer.render(kWhite, {&shapes[i], 1}).rgba, empty.rgba);
  }
}

TEST(CpuRenderer, TriangleCoversOneRowPastItsBottom) {
  CpuRenderer renderer(20, 20);
  const RenderShape tri = solid_shape({{0, 0}, {10, 0}, {0, 10}}, {0, 1, 2}, {1, 0, 0, 1});
  const RenderedFrame frame = renderer.render(kWhite, {&tri, 1});
  // Row y reaches column 10 − y, down to row 10 which holds column 0 only.
  expect_coverage(frame, [](std::uint32_t x, std::uint32_t y) { return y <= 10 && x <= 10 - y; },
                  {255, 0, 0, 255}, {255, 255, 255, 255}, "triangle");
}

TEST(CpuRenderer, SquareCoversFourByFourAndBlendsTheSharedEdgeTwice) {
  CpuRenderer renderer(8, 8);
  const RenderShape square = solid_shape({{2, 2}, {5, 2}, {5, 5}, {2, 2}, {5, 5}, {2, 5}}, {0, 1, 2, 3, 4, 5},
                                         {0, 0, 0, 0.5f});
  const RenderedFrame frame = renderer.render(kWhite, {&square, 1});
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
      const bool inside = x >= 2 && x <= 5 && y >= 2 && y <= 5;
      const std::uint8_t c = pixel_at(frame, x, y)[0];
      if (!inside) {
        EXPECT_EQ(c, 255);
      } else {
        EXPECT_TRUE(c == 128 || c == 64);  // blended once or twice
      }
    }
  }
  // Row 2: both triangles cover columns 2 and 3.
  EXPECT_EQ(pixel_at(frame, 2, 2), (Pixel{64, 64, 64, 255}));
  EXPECT_EQ(pixel_at(frame, 3, 2), (Pixel{64, 64, 64, 255}));
  EXPECT_EQ(pixel_at(frame, 4, 2), (Pixel{128, 128, 128, 255}));
  EXPECT_EQ(pixel_at(frame, 5, 2), (Pixel{128, 128, 128, 255}));
  test::save_frame_if_failed(frame, "square");
}

TEST(CpuRenderer, ShapesCrossingTheEdgesAreCut) {
  struct Row {
    const char* name;
    RenderShape shape;
    std::uint32_t x0, y0, x1, y1;  // covered rectangle, inclusive
  };
  const Color blue{0, 0, 1, 1};
  constexpr float big = 3e38f;
  const Row rows[] = {
      {"overhanging top-left", solid_rect(-5, -5, 10, 10, blue), 0, 0, 10, 10},
      {"overhanging bottom-right", solid_rect(12, 13, 40, 50, blue), 12, 13, 19, 19},
      {"huge coordinates", solid_rect(-big, -big, big, big, blue), 0, 0, 19, 19},
      {"huge, one triangle", solid_shape({{-big, -big}, {big, -big}, {0, big}}, {0, 1, 2}, blue), 0, 0, 19, 19},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CpuRenderer renderer(20, 20);
    const RenderedFrame frame = renderer.render(kWhite, {&row.shape, 1});
    expect_coverage(
        frame,
        [&](std::uint32_t x, std::uint32_t y) { return x >= row.x0 && x <= row.x1 && y >= row.y0 && y <= row.y1; },
        {0, 0, 255, 255}, {255, 255, 255, 255}, row.name);
  }
}

TEST(CpuRenderer, LaterShapesDrawOverEarlierOnesInListOrder) {
  CpuRenderer renderer(4, 4);
  RenderShape texture_first = solid_rect(0, 0, 4, 4, {});
  texture_first.texture = ShapeTexture{share_pixels({10, 20, 30, 255}), 1, 1};
  const std::vector<RenderShape> shapes = {texture_first, solid_rect(0, 0, 2, 2, {1, 0, 0, 1})};
  const RenderedFrame frame = renderer.render(kWhite, shapes);
  EXPECT_EQ(pixel_at(frame, 0, 0), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(pixel_at(frame, 3, 3), (Pixel{10, 20, 30, 255}));
}

// A 2 × 2 texture with distinct texels mapped onto (0, 0)–(4, 4).
RenderShape textured_quad(std::vector<std::uint8_t> rgba, std::uint32_t tw = 2, std::uint32_t th = 2) {
  RenderShape quad = solid_rect(0, 0, 4, 4, {});
  const Vec2 uv[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) quad.vertices[i].uv = uv[i];
  quad.texture = ShapeTexture{share_pixels(std::move(rgba)), tw, th};
  return quad;
}

const std::vector<std::uint8_t> kTexels = {
    255, 0, 0, 255,   0, 255, 0, 255,  // row 0: red, green
    0, 0, 255, 255,   9, 9, 9, 255,    // row 1: blue, dark grey
};

TEST(CpuRendererTextured, NearestTexelUpToTheLastOne) {
  struct Row {
    std::uint32_t x, y;
    Pixel want;
  };
  // The rasteriser reaches column 4 and row 4; uv (1, 1) there samples the last texel.
  const Row rows[] = {{0, 0, {255, 0, 0, 255}}, {3, 0, {0, 255, 0, 255}}, {0, 3, {0, 0, 255, 255}},
                      {3, 3, {9, 9, 9, 255}},   {4, 4, {9, 9, 9, 255}},   {4, 0, {0, 255, 0, 255}},
                      {5, 5, {255, 255, 255, 255}}};
  CpuRenderer renderer(8, 8);
  const RenderShape quad = textured_quad(kTexels);
  const RenderedFrame frame = renderer.render(kWhite, {&quad, 1});
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "(" << row.x << ", " << row.y << ")");
    EXPECT_EQ(pixel_at(frame, row.x, row.y), row.want);
  }
}

TEST(CpuRendererTextured, ShortTexturesTranslucentTexelsAndEmptyTextures) {
  CpuRenderer renderer(8, 8);
  {
    SCOPED_TRACE("texels past the end of the bytes are not drawn");
    const RenderShape quad = textured_quad({kTexels.begin(), kTexels.end() - 1});
    const RenderedFrame frame = renderer.render(kWhite, {&quad, 1});
    EXPECT_EQ(pixel_at(frame, 0, 3), (Pixel{0, 0, 255, 255}));
    EXPECT_EQ(pixel_at(frame, 3, 3), (Pixel{255, 255, 255, 255}));
  }
  {
    SCOPED_TRACE("translucent texels blend over earlier shapes; alpha 0 leaves them");
    const std::vector<RenderShape> shapes = {solid_rect(0, 0, 8, 8, {1, 1, 1, 1}),
                                             textured_quad({0, 0, 0, 127, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 0, 0})};
    const RenderedFrame frame = renderer.render(kClear, shapes);
    EXPECT_EQ(pixel_at(frame, 0, 1), (Pixel{128, 128, 128, 255}));  // covered by one triangle only
    EXPECT_EQ(pixel_at(frame, 3, 0), (Pixel{255, 255, 255, 255}));
  }
  {
    SCOPED_TRACE("a texture of zero size draws nothing");
    const RenderShape quad = textured_quad(kTexels, 0, 2);
    EXPECT_EQ(renderer.render(kWhite, {&quad, 1}).rgba, renderer.render(kWhite, {}).rgba);
  }
}

TEST(CpuRendererBitmap, NearestNeighbourScaling) {
  const Pixel bg{1, 2, 3, 255};
  const std::uint32_t background = test::word(bg);
  const std::vector<std::uint8_t> two = {10, 20, 30, 255, 40, 50, 60, 0};  // second pixel transparent
  CpuRenderer renderer(4, 2);
  {
    SCOPED_TRACE("2 x 1 into 4 x 2 repeats each pixel in two columns and both rows, copied as is");
    const RenderedFrame frame = renderer.render_bitmap(two, 2, 1, background);
    for (std::uint32_t y = 0; y < 2; ++y) {
      EXPECT_EQ(pixel_at(frame, 0, y), (Pixel{10, 20, 30, 255}));
      EXPECT_EQ(pixel_at(frame, 1, y), (Pixel{10, 20, 30, 255}));
      EXPECT_EQ(pixel_at(frame, 2, y), (Pixel{40, 50, 60, 0}));
      EXPECT_EQ(pixel_at(frame, 3, y), (Pixel{40, 50, 60, 0}));
    }
  }
  {
    SCOPED_TRACE("a short picture leaves the background where it has no bytes");
    const std::vector<std::uint8_t> short_picture = {7, 7, 7, 7, 8, 8, 8, 8, 9, 9, 9, 9, 5, 5, 5};
    const RenderedFrame frame = renderer.render_bitmap(short_picture, 2, 2, background);
    EXPECT_EQ(pixel_at(frame, 0, 1), (Pixel{9, 9, 9, 9}));
    EXPECT_EQ(pixel_at(frame, 3, 1), bg);
  }
  const RenderedFrame blank = renderer.render(background, {});
  struct Row {
    const char* name;
    std::vector<std::uint8_t> picture;
    std::uint32_t w, h;
  };
  const Row rows[] = {{"empty picture", {}, 2, 1}, {"zero width", two, 0, 1}, {"zero height", two, 2, 0},
                      {"huge size, tiny picture", two, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RenderedFrame frame = renderer.render_bitmap(row.picture, row.w, row.h, background);
    if (row.w == 0xFFFFFFFFu) {
      EXPECT_EQ(pixel_at(frame, 0, 0), (Pixel{10, 20, 30, 255}));
      EXPECT_EQ(pixel_at(frame, 0, 1), bg);
    } else {
      EXPECT_EQ(frame.rgba, blank.rgba);
    }
    EXPECT_EQ(frame.width, 4u);
    EXPECT_EQ(frame.height, 2u);
  }
}

}  // namespace
}  // namespace kestrel
