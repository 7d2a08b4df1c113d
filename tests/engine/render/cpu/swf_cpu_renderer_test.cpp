#include "engine/render/cpu/swf_cpu_renderer.h"

#include "base/log.h"
#include "engine/render/cpu/pixel_write.h"
#include "engine/render/render_test_util.h"
#include "reference_raster.h"
#include "support/frame_artifact.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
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

std::size_t count_of(const RenderedFrame& frame, Pixel p) {
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) n += pixel_at(frame, x, y) == p;
  }
  return n;
}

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
      {"over a half-transparent destination",
       {1, 0, 0, 127.9f / 255},
       background_word(0, 0, 255, 128),
       {169, 0, 85, 191}},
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
  for (int i = 0; i < 3; ++i)
    out[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (src[i] * a + dst[i] * f / 255) / na));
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

// A span fill writes exactly its n pixels, whatever its length (around the point where the
// library fill takes over) and wherever it starts (a start off a word boundary is stored by hand).
TEST(CpuRendererFill, SpansSetExactlyTheirPixels) {
  const std::uint8_t pixel[4] = {10, 20, 30, 40};
  for (const std::size_t n : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 31u, 1000u, 1001u}) {
    for (const std::size_t offset : {0u, 1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(testing::Message() << n << " pixels from byte " << offset);
      std::vector<std::uint8_t> bytes(4 * n + 16, 0xEE);
      cpu_raster::fill_pixels(bytes.data() + offset, n, pixel);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool inside = i >= offset && i < offset + 4 * n;
        const std::uint8_t want = inside ? pixel[(i - offset) % 4] : 0xEE;
        if (bytes[i] != want) {
          ADD_FAILURE() << "byte " << i;
          break;
        }
      }
    }
  }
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

// A pixel is covered when its centre lies inside the triangle, the left and top edges counting
// as inside (the rule the GPU rasterises by).
TEST(CpuRenderer, TriangleCoversThePixelsWhoseCentresItHolds) {
  CpuRenderer renderer(20, 20);
  const RenderShape tri = solid_shape({{0, 0}, {10, 0}, {0, 10}}, {0, 1, 2}, {1, 0, 0, 1});
  const RenderedFrame frame = renderer.render(kWhite, {&tri, 1});
  // Row y holds the centres x + 0.5 < 10 − (y + 0.5): columns 0 to 8 − y, down to row 8.
  expect_coverage(
      frame, [](std::uint32_t x, std::uint32_t y) { return y <= 8 && x + y <= 8; }, {255, 0, 0, 255},
      {255, 255, 255, 255}, "triangle");
}

// Regression: every triangle covered an extra column and row at its right and bottom, so the
// square (2, 2)–(5, 5) drew 4 × 4 pixels and blended the ones on its shared diagonal twice.
TEST(CpuRenderer, TranslucentSquareIsOneColourOverItsThreeByThreePixels) {
  CpuRenderer renderer(8, 8);
  const RenderShape square =
      solid_shape({{2, 2}, {5, 2}, {5, 5}, {2, 2}, {5, 5}, {2, 5}}, {0, 1, 2, 3, 4, 5}, {0, 0, 0, 0.5f});
  const RenderedFrame frame = renderer.render(kWhite, {&square, 1});
  expect_coverage(
      frame, [](std::uint32_t x, std::uint32_t y) { return x >= 2 && x <= 4 && y >= 2 && y <= 4; },
      {128, 128, 128, 255}, {255, 255, 255, 255}, "square");
}

// A rectangle cut into many triangles around jittered inner points, solid and textured with a
// picture of one translucent colour: each pixel is blended once, so every pixel of the
// rectangle has one colour and every pixel outside it keeps the background.
TEST(CpuRenderer, TranslucentMeshesCoverEachPixelOnce) {
  std::mt19937 rng(35);
  std::uniform_real_distribution<float> jitter(-0.25f, 0.25f);  // cells stay convex: no triangle folds over another
  constexpr int kCells = 7;
  constexpr float kCell = 5.3f, kX0 = 3.25f, kY0 = 4.5f;
  RenderShape mesh;
  for (int j = 0; j <= kCells; ++j) {
    for (int i = 0; i <= kCells; ++i) {
      const bool inner = i > 0 && i < kCells && j > 0 && j < kCells;
      const float x = kX0 + kCell * (static_cast<float>(i) + (inner ? jitter(rng) : 0.0f));
      const float y = kY0 + kCell * (static_cast<float>(j) + (inner ? jitter(rng) : 0.0f));
      mesh.vertices.push_back({{x, y}, {}, {(x - kX0) / (kCell * kCells), (y - kY0) / (kCell * kCells)}});
    }
  }
  for (std::uint32_t j = 0; j < kCells; ++j) {
    for (std::uint32_t i = 0; i < kCells; ++i) {
      const std::uint32_t v = j * (kCells + 1) + i, w = v + kCells + 1;
      mesh.indices.insert(mesh.indices.end(), {v, v + 1, w + 1, v, w + 1, w});
    }
  }
  const float x1 = kX0 + kCell * kCells, y1 = kY0 + kCell * kCells;
  const auto inside = [&](std::uint32_t x, std::uint32_t y) {
    const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
    return cx >= kX0 && cx < x1 && cy >= kY0 && cy < y1;
  };
  RenderShape solid = mesh;
  solid.color = {0, 0, 0, 0.5f};
  RenderShape textured = mesh;
  textured.texture = ShapeTexture{share_pixels({0, 0, 0, 127}), 1, 1};
  for (const RenderShape* shape : {&solid, &textured}) {
    SCOPED_TRACE(shape->texture ? "textured" : "solid");
    const RenderedFrame frame = CpuRenderer(48, 48).render(kWhite, {shape, 1});
    expect_coverage(frame, inside, {128, 128, 128, 255}, {255, 255, 255, 255}, "jittered mesh");
  }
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
      {"overhanging top-left", solid_rect(-5, -5, 10, 10, blue), 0, 0, 9, 9},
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
    255, 0, 0,   255, 0, 255, 0, 255,  // row 0: red, green
    0,   0, 255, 255, 9, 9,   9, 255,  // row 1: blue, dark grey
};

TEST(CpuRendererTextured, NearestTexelUpToTheLastOne) {
  struct Row {
    std::uint32_t x, y;
    Pixel want;
  };
  // The quad covers columns and rows 0 to 3; the last pixel's centre samples the last texel.
  const Row rows[] = {{0, 0, {255, 0, 0, 255}}, {3, 0, {0, 255, 0, 255}},     {0, 3, {0, 0, 255, 255}},
                      {3, 3, {9, 9, 9, 255}},   {4, 4, {255, 255, 255, 255}}, {4, 0, {255, 255, 255, 255}}};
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
    EXPECT_EQ(pixel_at(frame, 0, 1), (Pixel{128, 128, 128, 255}));
    EXPECT_EQ(pixel_at(frame, 1, 1), (Pixel{128, 128, 128, 255}));  // on the shared diagonal, blended once
    EXPECT_EQ(pixel_at(frame, 3, 0), (Pixel{255, 255, 255, 255}));
  }
  {
    SCOPED_TRACE("a texture of zero size draws nothing");
    const RenderShape quad = textured_quad(kTexels, 0, 2);
    EXPECT_EQ(renderer.render(kWhite, {&quad, 1}).rgba, renderer.render(kWhite, {}).rgba);
  }
}

// A picture's texels go through the shape's colour transform (multiplier, then adder, per
// channel) before they are blended; a texel of alpha 0 stays transparent.
TEST(CpuRendererTextured, TexelsTakeTheShapesColourTransform) {
  struct Row {
    const char* name;
    swf::CxForm transform;
    Pixel texel;
    Pixel want;
  };
  const Row rows[] = {
      {"identity", {}, {200, 100, 50, 255}, {200, 100, 50, 255}},
      {"multipliers", {128, 512, 256, 256, 0, 0, 0, 0}, {200, 100, 50, 255}, {100, 200, 50, 255}},
      {"adders", {256, 256, 256, 256, 80, -50, 0, 0}, {200, 100, 50, 255}, {255, 50, 50, 255}},
      // Alpha 255 × 128 / 256 = 127 over white.
      {"half alpha", {256, 256, 256, 128, 0, 0, 0, 0}, {200, 100, 50, 255}, {227, 177, 152, 255}},
      {"transparent texel", {256, 256, 256, 256, 0, 0, 0, 255}, {200, 100, 50, 0}, {255, 255, 255, 255}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderShape quad = textured_quad({row.texel.begin(), row.texel.end()}, 1, 1);
    quad.texel_transform = row.transform;
    const RenderedFrame frame = CpuRenderer(4, 4).render(kWhite, {&quad, 1});
    EXPECT_EQ(pixel_at(frame, 1, 2), row.want);
    EXPECT_EQ(count_of(frame, row.want), 16u);
  }
}

// A texture of distinct, mostly opaque texels, some translucent and some transparent.
ShapeTexture random_texture(std::mt19937& rng, std::uint32_t w, std::uint32_t h, bool repeat, bool short_bytes) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    for (int k = 0; k < 3; ++k) rgba[i + k] = static_cast<std::uint8_t>(byte(rng));
    const int pick = byte(rng);
    rgba[i + 3] = pick < 200 ? 255 : pick < 230 ? static_cast<std::uint8_t>(byte(rng)) : 0;
  }
  if (short_bytes) rgba.resize(rgba.size() * 3 / 16 * 4 + 3);  // the last quarter gone, a texel cut
  ShapeTexture tex{share_pixels(std::move(rgba)), w, h};
  tex.repeat = repeat;
  return tex;
}

// The stepped texel walk against the rule evaluated at every pixel: the same bytes on random
// triangles (turned, sheared, minified and magnified, repeating or held at the edge, tinted or
// not, with bytes that end early) and on upright pictures at scales whose pixel centres fall on
// texel edges, where the single-precision rounding of the rule decides each texel.
TEST(CpuRendererTextured, SteppedTexelsMatchThePerPixelRule) {
  constexpr std::uint32_t kW = 97;
  constexpr std::uint32_t kH = 61;
  std::mt19937 rng(4242);
  std::uniform_real_distribution<float> pos(-30.0f, 130.0f);
  std::uniform_int_distribution<std::uint32_t> side(1, 48);
  const swf::CxForm tint{200, 300, 256, 180, 10, -20, 5, 0};
  struct Row {
    const char* name;
    bool repeat;
    float uv_lo, uv_hi;
  };
  const Row rows[] = {{"held at the edge", false, -0.3f, 1.3f},
                      {"held at the edge, inside the texture", false, 0.05f, 0.95f},
                      {"repeating", true, -4.0f, 4.0f},
                      {"repeating far from the origin", true, 900.0f, 1000.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uniform_real_distribution<float> uv(row.uv_lo, row.uv_hi);
    for (int mesh = 0; mesh < 60; ++mesh) {
      RenderShape shape;
      for (int k = 0; k < 9; ++k) shape.vertices.push_back({{pos(rng), pos(rng)}, {}, {uv(rng), uv(rng)}});
      shape.indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 4, 8};
      shape.texture = random_texture(rng, side(rng), side(rng), row.repeat, mesh % 7 == 3);
      if (mesh % 3 == 1) shape.texel_transform = tint;
      const std::uint32_t background = mesh % 2 == 0 ? kWhite : background_word(10, 20, 30, 100);
      const RenderedFrame got = CpuRenderer(kW, kH).render(background, {&shape, 1});
      const RenderedFrame want = test::reference_render(kW, kH, background, {&shape, 1});
      if (got.rgba != want.rgba) {
        ADD_FAILURE() << "mesh " << mesh;
        test::save_frame_if_failed(got, "stepped_texels");
        break;
      }
    }
  }
  // Upright pictures whose pixel centres land on texel edges (scales of 1/2, 1/3, 2 and 1 with
  // the picture at a half pixel), and coordinates the steps cannot follow (not finite, or too far
  // from the origin), which are looked up pixel by pixel.
  struct Upright {
    const char* name;
    float x0, y0, x1, y1;
    float u0, v0, u1, v1;
  };
  const Upright uprights[] = {
      {"two pixels a texel", 0, 0, 80, 60, 0, 0, 1, 1},
      {"a third of a texel a pixel", 0, 0, 40, 40, 0, 0, 3, 3},
      {"half a texel a pixel", 1, 1, 41, 41, 0, 0, 2, 2},
      {"one to one at a half pixel", 0.5f, 0.5f, 40.5f, 40.5f, 0, 0, 1, 1},
      {"mirrored", 0, 0, 60, 60, 1, 1, 0, 0},
      {"reaching past the edges", 0, 0, 60, 60, -0.5f, -0.25f, 1.5f, 1.25f},
      {"mirrored past the edges", 0.5f, 0.5f, 60.5f, 60.5f, 2.5f, 1, -1.5f, 0},
      {"not finite", 0, 0, 60, 60, 0, NAN, 1, 1},
      {"beyond the steps' reach", 0, 0, 60, 60, -3e9f, 0, 3e9f, 1},
  };
  for (const Upright& u : uprights) {
    SCOPED_TRACE(u.name);
    for (const bool repeat : {false, true}) {
      RenderShape shape = quad_mesh({{{u.x0, u.y0}, {u.x1, u.y0}, {u.x1, u.y1}, {u.x0, u.y1}}},
                                    {{{u.u0, u.v0}, {u.u1, u.v0}, {u.u1, u.v1}, {u.u0, u.v1}}}, {});
      shape.texture = random_texture(rng, 40, 30, repeat, false);
      const RenderedFrame got = CpuRenderer(kW, kH).render(kWhite, {&shape, 1});
      const RenderedFrame want = test::reference_render(kW, kH, kWhite, {&shape, 1});
      EXPECT_EQ(got.rgba, want.rgba) << (repeat ? "repeating" : "held at the edge");
    }
  }
}

// Upright pictures are drawn through column tables that the renderer keeps between spans, bands
// and frames, and a row that samples the same texel row as the one above it is copied from it.
// Every frame must still be the rule's, pixel for pixel: pictures enlarged and shrunk (at scales
// whose pixel centres fall on texel edges too), mirrored, at sub-pixel offsets, reaching past the
// frame's edges, overlapping, more of them than the renderer keeps tables for, moving a little
// from frame to frame, and with texels that are translucent or transparent (blended, so their
// rows are not copied).
TEST(CpuRendererTextured, UprightPicturesFromColumnTablesMatchThePerPixelRule) {
  constexpr std::uint32_t kW = 203;
  constexpr std::uint32_t kH = 1300;  // several bands at this width
  std::mt19937 rng(9001);
  std::uniform_real_distribution<float> scale(0.3f, 3.2f);
  std::uniform_real_distribution<float> place(-60.0f, 180.0f);
  std::uniform_int_distribution<std::uint32_t> side(2, 90);
  std::uniform_int_distribution<int> pick(0, 99);
  const float exact[] = {0.5f, 1.0f, 2.0f, 3.0f};
  // A picture of opaque texels with, for some pictures, a few translucent or transparent ones.
  const auto picture = [&](std::uint32_t w, std::uint32_t h, bool sprinkled) {
    ShapeTexture tex = random_texture(rng, w, h, false, false);
    std::vector<std::uint8_t> rgba = *tex.pixels;
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
      if (!sprinkled || pick(rng) >= 3) rgba[i] = 255;
    }
    tex.pixels = share_pixels(std::move(rgba));
    return tex;
  };
  CpuRenderer renderer(kW, kH);
  for (int frame = 0; frame < 30; ++frame) {
    std::vector<RenderShape> shapes;
    const int count = 1 + frame % 11;
    for (int k = 0; k < count; ++k) {
      const std::uint32_t w = side(rng);
      const std::uint32_t h = side(rng) * 3;
      const bool snapped = pick(rng) < 30;
      const float sx = snapped ? exact[pick(rng) % 4] : scale(rng);
      const float sy = snapped ? exact[pick(rng) % 4] : scale(rng);
      // The first picture moves by a fraction of a pixel each frame; the others land anywhere, on
      // whole or half pixels when snapped.
      const float x0 = k == 0 ? -20.0f + 0.37f * static_cast<float>(frame)
                              : (snapped ? std::round(place(rng)) + (pick(rng) % 2) * 0.5f : place(rng));
      const float y0 = k == 0 ? -35.0f + 0.61f * static_cast<float>(frame) : place(rng) * 6.0f;
      const float x1 = x0 + static_cast<float>(w) * sx;
      const float y1 = y0 + static_cast<float>(h) * sy;
      const bool mirrored = pick(rng) < 20;
      const float u0 = mirrored ? 1.0f : 0.0f;
      const float u1 = 1.0f - u0;
      RenderShape shape =
          quad_mesh({{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}, {{{u0, 0}, {u1, 0}, {u1, 1}, {u0, 1}}}, {});
      shape.texture = picture(w, h, pick(rng) < 25);
      shapes.push_back(std::move(shape));
    }
    const std::uint32_t background = frame % 2 == 0 ? kWhite : background_word(10, 20, 30, 100);
    const RenderedFrame got = renderer.render(background, shapes);
    const RenderedFrame want = test::reference_render(kW, kH, background, shapes);
    if (got.rgba != want.rgba) {
      ADD_FAILURE() << "frame " << frame;
      test::save_frame_if_failed(got, "upright_pictures");
      break;
    }
  }
}

// A tall frame is drawn in bands of rows: shapes that cross the bands' edges, overlap, blend,
// repeat textures or reach past the frame must come out as the whole-frame reference draws them.
// The rows cover frames banded throughout, a mesh of more triangles than banding repeats (drawn
// whole), and a mesh of slivers filled from its outline.
TEST(CpuRenderer, BandedFramesMatchTheWholeFrameWalk) {
  constexpr std::uint32_t kW = 40;
  constexpr std::uint32_t kH = 6000;  // several bands at this width
  std::mt19937 rng(777);
  std::uniform_real_distribution<float> x(-10.0f, 50.0f);
  std::uniform_real_distribution<float> y(-100.0f, 6100.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // Triangles with corners anywhere, or (small) within a few pixels of a corner anywhere.
  const auto random_mesh = [&](int triangles, bool textured, bool small = false) {
    RenderShape shape;
    for (int k = 0; k < triangles; ++k) {
      const Vec2 at{x(rng), y(rng)};
      for (int c = 0; c < 3; ++c) {
        const Vec2 p = small ? Vec2{at.x + unit(rng) * 4, at.y + unit(rng) * 4} : Vec2{x(rng), y(rng)};
        shape.vertices.push_back({p, {}, {unit(rng) * 3 - 1, unit(rng) * 3 - 1}});
        shape.indices.push_back(static_cast<std::uint32_t>(shape.indices.size()));
      }
    }
    if (textured) {
      shape.texture = random_texture(rng, 7, 5, triangles % 2 == 0, false);
    } else {
      shape.color = {unit(rng), unit(rng), unit(rng), triangles % 3 == 0 ? 1.0f : unit(rng)};
    }
    return shape;
  };
  // Slivers: each triangle spans the whole height one pixel wide, neighbours sharing edges.
  RenderShape slivers;
  for (std::uint32_t k = 0; k <= 400; ++k) {
    const float sx = 2.0f + static_cast<float>(k) * 0.09f;
    slivers.vertices.push_back({{sx, -5.0f}, {}, {}});
    slivers.vertices.push_back({{sx + 0.5f, 6005.0f}, {}, {}});
  }
  for (std::uint32_t k = 0; k + 3 < slivers.vertices.size(); k += 2) {
    slivers.indices.insert(slivers.indices.end(), {k, k + 1, k + 2, k + 1, k + 3, k + 2});
  }
  slivers.color = {0.2f, 0.7f, 0.4f, 0.5f};
  struct Row {
    const char* name;
    std::vector<RenderShape> shapes;
  };
  std::vector<Row> rows;
  rows.push_back({"solid and textured shapes across the bands", {}});
  for (int k = 1; k <= 12; ++k) rows.back().shapes.push_back(random_mesh(k, k % 4 == 1));
  rows.push_back({"more triangles than banding repeats", {random_mesh(9000, false, true), random_mesh(3, true)}});
  rows.push_back({"a mesh of slivers", {random_mesh(4, false), slivers}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::uint32_t background : {kWhite, background_word(10, 20, 30, 100)}) {
      const RenderedFrame got = CpuRenderer(kW, kH).render(background, row.shapes);
      const RenderedFrame want = test::reference_render(kW, kH, background, row.shapes);
      EXPECT_TRUE(got.rgba == want.rgba) << "background " << std::hex << background;
      if (got.rgba != want.rgba) test::save_frame_if_failed(got, "banded_frame");
    }
  }
}

// The solid walk steps each edge from a slope divided once and leaves to the per-line rule only
// the crossings that lie next to a pixel centre: it must cover exactly the pixels the rule
// covers. Seeded corners where that is hardest to tell: on half pixels and a hair either side
// of them, on whole pixels, far outside the frame, and edges nearly level or upright.
TEST(CpuRenderer, SteppedEdgesCoverWhatThePerLineRuleCovers) {
  constexpr std::uint32_t kW = 64;
  constexpr std::uint32_t kH = 64;
  std::mt19937 rng(5858);
  std::uniform_int_distribution<int> cell(-8, 72);
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto coordinate = [&] {
    const auto whole = static_cast<float>(cell(rng));
    switch (kind(rng)) {
      case 0: return whole + 0.5f;
      case 1: return std::nextafter(whole + 0.5f, 1e9f);
      case 2: return std::nextafter(whole + 0.5f, -1e9f);
      case 3: return whole;
      case 4: return whole * 4000.0f;
      default: return whole + unit(rng);
    }
  };
  // Corners on eighths of a pixel: about one edge in ten thousand has a line whose crossing the
  // rule puts one unit in the last place past a pixel centre, where a stepped x lands on it.
  std::uniform_int_distribution<int> eighth(0, 64 * 8 - 1);
  const auto on_eighths = [&] { return static_cast<float>(eighth(rng)) / 8.0f; };
  const auto triangle = [&](Vec2 a, Vec2 b, Vec2 c, int k) {
    RenderShape shape;
    for (const Vec2& p : {a, b, c}) shape.vertices.push_back({p, {}, {}});
    shape.indices = {0, 1, 2};
    shape.color = {unit(rng), unit(rng), unit(rng), k % 2 == 0 ? 1.0f : 0.5f};
    return shape;
  };
  struct Row {
    const char* name;
    int triangles;
    std::function<RenderShape(int)> make;
  };
  const Row rows[] = {
      {"corners anywhere", 200,
       [&](int k) {
         const Vec2 a{coordinate(), coordinate()};
         return triangle(a, {coordinate(), coordinate()}, {k % 7 == 0 ? a.x : coordinate(), coordinate()}, k);
       }},
      {"edges nearly level", 200,
       [&](int k) {
         const Vec2 a{coordinate(), coordinate()};
         return triangle(a, {coordinate(), a.y + 1e-3f}, {coordinate(), coordinate()}, k);
       }},
      {"corners on eighths", 30000,
       [&](int k) {
         return triangle({on_eighths(), on_eighths()}, {on_eighths(), on_eighths()}, {on_eighths(), on_eighths()}, k);
       }},
      // Edges whose stepped crossing of one line falls on the other side of a pixel centre.
      {"edges found on eighths", 4,
       [&](int k) {
         const std::array<std::array<Vec2, 2>, 4> edges{{{{{47.75f, 16.625f}, {9.0f, 59.25f}}},
                                                         {{{3.0f, 39.25f}, {24.0f, 70.75f}}},
                                                         {{{57.5f, 17.25f}, {8.5f, 54.0f}}},
                                                         {{{8.5f, 34.75f}, {61.0f, 81.625f}}}}};
         const auto& e = edges[static_cast<std::size_t>(k)];
         return triangle(e[0], e[1], {0.0f, 0.0f}, k);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<RenderShape> shapes;
    for (int k = 0; k < row.triangles; ++k) shapes.push_back(row.make(k));
    const RenderedFrame got = CpuRenderer(kW, kH).render(kWhite, shapes);
    const RenderedFrame want = test::reference_render(kW, kH, kWhite, shapes);
    EXPECT_TRUE(got.rgba == want.rgba);
    if (got.rgba != want.rgba) test::save_frame_if_failed(got, "stepped_edges");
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
  const Row rows[] = {{"empty picture", {}, 2, 1},
                      {"zero width", two, 0, 1},
                      {"zero height", two, 2, 0},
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
