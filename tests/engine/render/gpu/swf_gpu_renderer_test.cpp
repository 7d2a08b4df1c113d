// The GPU renderer on the real software Vulkan device of these machines (lavapipe), compared
// with the CPU renderer where the two are meant to agree.

#include "engine/render/gpu/swf_gpu_renderer.h"

#include "base/log.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/render_test_util.h"
#include "platform/gpu/gpu.h"
#include "support/env.h"
#include "support/frame_artifact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace kestrel {
namespace {

using test::Pixel;
using test::pixel_at;
using test::solid_rect;
using test::textured_rect;

class GpuRendererTest : public ::testing::Test {
 protected:
  GpuRendererTest() { env_.set("KESTREL_GPU_ALLOW_SOFTWARE", "1"); }

  static std::unique_ptr<GpuRenderer> make(std::uint32_t w, std::uint32_t h, GpuRenderer::Submit submit = {}) {
    auto made = GpuRenderer::create(w, h, std::move(submit));
    EXPECT_TRUE(made.has_value()) << made.error().display();
    return made ? std::move(*made) : nullptr;
  }

  test::ScopedEnv env_;
};

// Largest difference of any channel between two frames of one size.
int max_difference(const RenderedFrame& a, const RenderedFrame& b) {
  int worst = 0;
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x) {
      const Pixel p = pixel_at(a, x, y), q = pixel_at(b, x, y);
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(p[c] - q[c]));
    }
  return worst;
}

TEST_F(GpuRendererTest, AnEmptyListGivesTheBackground) {
  auto renderer = make(65, 7);
  ASSERT_TRUE(renderer);
  EXPECT_EQ(renderer->size(), (RenderSize{65, 7}));
  EXPECT_EQ(renderer->api_name().rfind("Vulkan: ", 0), 0u) << renderer->api_name();
  for (const std::uint32_t background :
       {background_word(12, 200, 99, 255), background_word(1, 2, 3, 0), background_word(250, 0, 128, 77)}) {
    SCOPED_TRACE(background);
    const RenderedFrame frame = renderer->render(background, {});
    EXPECT_EQ(frame.width, 65u);
    EXPECT_EQ(frame.height, 7u);
    EXPECT_EQ(frame.rgba, background_frame(65, 7, background).rgba);
  }
  EXPECT_FALSE(renderer->on_cpu());
}

TEST_F(GpuRendererTest, TranslucentColourBlendsLikeTheGpuBlendState) {
  auto renderer = make(8, 8);
  ASSERT_TRUE(renderer);
  const RenderShape half = test::solid_shape({{-1, -1}, {30, -1}, {-1, 30}}, {0, 1, 2}, {1.0f, 0.5f, 0.0f, 0.5f});
  // Within one step of the CPU over an opaque background, and over a transparent one too: the
  // colour stays straight (not multiplied by its alpha), as the frames are.
  for (const std::uint32_t background : {background_word(0, 0, 255, 255), background_word(0, 0, 0, 0)}) {
    SCOPED_TRACE(background);
    const RenderedFrame gpu = renderer->render(background, {&half, 1});
    const RenderedFrame cpu = CpuRenderer(8, 8).render(background, {&half, 1});
    EXPECT_LE(max_difference(gpu, cpu), 1);
  }
  const Pixel clear = pixel_at(renderer->render(background_word(0, 0, 0, 0), {&half, 1}), 4, 4);
  EXPECT_NEAR(clear[0], 255, 1);
  EXPECT_NEAR(clear[1], 128, 1);
  EXPECT_EQ(clear[2], 0);
  EXPECT_NEAR(clear[3], 128, 1);
}

// Where a pixel lies against one triangle: well inside, well outside, or near enough to an edge
// that the two renderers' coverage rules may disagree.
enum class Side { Inside, Outside, Edge };

Side side_of(const Vec2& a, const Vec2& b, const Vec2& c, double px, double py) {
  // Both renderers cover the pixels whose centres lie inside a triangle; a centre this close to
  // an edge may fall either way, the GPU snapping vertices to its sub-pixel grid.
  constexpr double kMargin = 0.05;
  const double area = (double{b.x} - a.x) * (double{c.y} - a.y) - (double{b.y} - a.y) * (double{c.x} - a.x);
  const double sign = area >= 0 ? 1.0 : -1.0;
  bool inside = true;
  for (const auto& [p, q] : {std::pair{a, b}, {b, c}, {c, a}}) {
    const double ex = double{q.x} - p.x, ey = double{q.y} - p.y;
    const double length = std::hypot(ex, ey);
    if (length < 1e-9) {
      inside = false;
      continue;
    }
    const double d = sign * (ex * (py - p.y) - ey * (px - p.x)) / length;
    if (d < -kMargin) return Side::Outside;
    if (d <= kMargin) inside = false;
  }
  return inside ? Side::Inside : Side::Edge;
}

// Random solid meshes: triangles of any size and orientation reaching past the frame, opaque
// and translucent colours, vertex colours that differ from the shape's, and index lists with a
// triangle naming a missing vertex or a trailing pair (both draw nothing). Colours are whole
// bytes as a movie's are (k / 255, nudged up so that the CPU's truncation gives k); any other
// colour adds the CPU's truncation step to the difference.
std::vector<RenderShape> random_meshes(std::mt19937& rng, std::uint32_t w, std::uint32_t h, int shapes, float radius) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto byte = [&](int lo) { return (static_cast<float>(lo + rng() % (256 - lo)) + 0.001f) / 255.0f; };
  std::vector<RenderShape> list;
  for (int s = 0; s < shapes; ++s) {
    RenderShape shape;
    shape.color = {byte(0), byte(0), byte(0), unit(rng) < 0.5f ? 1.0f : byte(40)};
    const int triangles = 1 + static_cast<int>(unit(rng) * 4);
    for (int t = 0; t < triangles; ++t) {
      const float cx = -10 + unit(rng) * (w + 20), cy = -10 + unit(rng) * (h + 20);
      for (int k = 0; k < 3; ++k) {
        const Vec2 p{cx + (unit(rng) * 2 - 1) * radius, cy + (unit(rng) * 2 - 1) * radius};
        shape.vertices.push_back({p, {unit(rng), unit(rng), unit(rng), unit(rng)}, {}});
        shape.indices.push_back(static_cast<std::uint32_t>(shape.vertices.size() - 1));
      }
    }
    const auto n = static_cast<std::uint32_t>(shape.vertices.size());
    if (unit(rng) < 0.2f) shape.indices.insert(shape.indices.end(), {0, 1, n + 5});
    if (unit(rng) < 0.2f) shape.indices.insert(shape.indices.end(), {0, 1});
    list.push_back(std::move(shape));
  }
  return list;
}

TEST_F(GpuRendererTest, RandomSolidMeshesAgreeWithTheCpuInsideShapes) {
  const std::uint32_t w = 97, h = 61;
  auto renderer = make(w, h);
  ASSERT_TRUE(renderer);
  CpuRenderer cpu(w, h);
  std::mt19937 rng(1234);
  // Frames of growing size on one renderer; the last ones outgrow the first geometry buffers.
  const struct {
    int shapes;
    float radius;
  } frames[] = {{1, 30}, {3, 60}, {8, 25}, {20, 15}, {40, 10}, {800, 4}, {3000, 2}, {5, 40}, {2, 80}};
  std::size_t inside = 0;
  for (const auto& spec : frames) {
    SCOPED_TRACE(testing::Message() << spec.shapes << " shapes");
    const std::uint32_t background = background_word(static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                                     static_cast<std::uint8_t>(rng()), 255);
    const std::vector<RenderShape> shapes = random_meshes(rng, w, h, spec.shapes, spec.radius);
    const RenderedFrame gpu_frame = renderer->render(background, shapes);
    const RenderedFrame cpu_frame = cpu.render(background, shapes);

    // Inside shapes the frames agree within 1 per channel, a step of rounding, where at most one
    // translucent layer lies over the topmost opaque one; each further translucent layer may add
    // a step (the CPU truncates colours to bytes, the GPU blends in floating point).
    int worst = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        bool edge = false, covered = false;
        int translucent = 0;
        for (const RenderShape& shape : shapes) {
          for (std::size_t i = 0; i + 3 <= shape.indices.size() && !edge; i += 3) {
            const std::uint32_t* t = &shape.indices[i];
            const std::size_t n = shape.vertices.size();
            if (t[0] >= n || t[1] >= n || t[2] >= n) continue;
            const Side s = side_of(shape.vertices[t[0]].position, shape.vertices[t[1]].position,
                                   shape.vertices[t[2]].position, x + 0.5, y + 0.5);
            edge = s == Side::Edge;
            if (s != Side::Inside) continue;
            covered = true;
            translucent = shape.color.a < 1.0f ? translucent + 1 : 0;
          }
        }
        if (edge) continue;
        const Pixel g = pixel_at(gpu_frame, x, y), c = pixel_at(cpu_frame, x, y);
        int difference = 0;
        for (int k = 0; k < 4; ++k) difference = std::max(difference, std::abs(g[k] - c[k]));
        const int allowed = std::max(1, translucent);
        if (difference > allowed && ++worst <= 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") differs by " << difference << " under " << translucent
                        << " translucent layers";
        }
        inside += covered && translucent <= 1;
      }
    }
    EXPECT_EQ(worst, 0) << "pixels beyond the allowed difference";
    test::save_frame_if_failed(gpu_frame, "gpu");
    test::save_frame_if_failed(cpu_frame, "cpu");
  }
  EXPECT_GT(inside, std::size_t{w} * h / 2) << "the comparison saw too few pixels inside shapes";
  EXPECT_FALSE(renderer->on_cpu());
}

// A 4 × 4 picture of distinct opaque texels, one translucent.
ShapeTexture picture() {
  std::vector<std::uint8_t> rgba;
  for (std::uint8_t i = 0; i < 16; ++i)
    rgba.insert(rgba.end(), {static_cast<std::uint8_t>(i * 16), 200, static_cast<std::uint8_t>(255 - i * 9), 255});
  rgba[5 * 4 + 3] = 100;
  return ShapeTexture{share_pixels(std::move(rgba)), 4, 4};
}

// Lists mixing bitmaps and solid shapes whose edges the two renderers cover alike (left and top
// edges on whole pixels, right and bottom edges past the frame), so the GPU frame must be the
// CPU frame: the list order holds whatever the mix.
TEST_F(GpuRendererTest, BitmapsAndSolidShapesKeepTheListOrder) {
  const std::uint32_t w = 40, h = 32;
  auto renderer = make(w, h);
  ASSERT_TRUE(renderer);
  CpuRenderer cpu(w, h);
  const RenderShape cover = solid_rect(-5, -5, 50, 50, {0.1f, 0.6f, 0.3f, 1.0f});
  const RenderShape right = solid_rect(20, -5, 50, 50, {0.9f, 0.2f, 0.2f, 1.0f});
  // One triangle whose long edge lies far outside the frame.
  const RenderShape veil = test::solid_shape({{12, 10}, {200, 10}, {12, 200}}, {0, 1, 2}, {0.0f, 0.0f, 1.0f, 0.5f});
  const RenderShape bitmap = textured_rect(8, 8, 24, 24, picture());
  const RenderShape bitmap2 = textured_rect(26, 2, 34, 30, picture());
  struct Row {
    const char* name;
    std::vector<RenderShape> shapes;
  };
  const Row rows[] = {
      {"a bitmap alone keeps the background around it", {bitmap}},
      {"a bitmap after a covering shape stays visible", {cover, bitmap}},
      {"a covering shape after a bitmap hides it", {bitmap, cover}},
      {"a bitmap, a shape over half of it, another bitmap", {bitmap, right, bitmap2}},
      {"solid, bitmap, translucent solid, bitmap", {cover, bitmap, veil, bitmap2}},
      {"two runs of bitmaps between solid runs", {right, bitmap, bitmap2, veil, cover, bitmap}},
  };
  const std::uint32_t background = background_word(240, 230, 10, 255);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RenderedFrame gpu_frame = renderer->render(background, row.shapes);
    const RenderedFrame cpu_frame = cpu.render(background, row.shapes);
    // Opaque colours too may differ by a step: the CPU truncates 0.1 × 255 to 25, the GPU rounds.
    EXPECT_LE(max_difference(gpu_frame, cpu_frame), 1);
    test::save_frame_if_failed(gpu_frame, "gpu");
  }
  const RenderShape over_cover[] = {cover, bitmap};
  EXPECT_EQ(pixel_at(renderer->render(background, over_cover), 9, 9), (Pixel{0, 200, 255, 255})) << "the first texel";
}

TEST_F(GpuRendererTest, AFailedSubmissionHandsTheRestOfItsLifeToTheCpu) {
  int calls = 0;
  bool fail = false;
  auto renderer = make(32, 24, [&](platform::gpu::Target& target) -> Status {
    ++calls;
    if (fail) return std::unexpected(AppError::render("GPU wait failed: VK_ERROR_DEVICE_LOST"));
    if (auto r = target.submit(); !r) return std::unexpected(AppError::render(r.error()));
    return {};
  });
  ASSERT_TRUE(renderer);
  const std::vector<RenderShape> shapes = {solid_rect(4, 4, 40, 40, {1, 0, 0, 1}),
                                           textured_rect(2, 2, 10, 10, picture())};
  const std::uint32_t background = background_word(0, 0, 0, 255);
  const RenderedFrame cpu_frame = CpuRenderer(32, 24).render(background, shapes);

  log::Capture capture;
  renderer->render(background, shapes);
  EXPECT_FALSE(renderer->on_cpu());
  fail = true;
  const RenderedFrame failed = renderer->render(background, shapes);
  EXPECT_TRUE(renderer->on_cpu());
  EXPECT_EQ(failed.rgba, cpu_frame.rgba) << "the failed frame is drawn on the CPU, not delivered black";
  const int calls_at_failure = calls;
  EXPECT_EQ(renderer->render(background, shapes).rgba, cpu_frame.rgba);
  EXPECT_EQ(calls, calls_at_failure) << "no more GPU work after the failure";
  EXPECT_EQ(capture.count(log::Level::Warn,
                          "[RenderEngine] GPU rendering failed (Render error: GPU wait failed: VK_ERROR_DEVICE_LOST), "
                          "rendering on the CPU from now on"),
            1u);
}

TEST_F(GpuRendererTest, SizesWithoutARenderTargetAreRefused) {
  for (const auto& [w, h] : {std::pair{0u, 10u}, {10u, 0u}, {8193u, 10u}, {10u, 8193u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    auto made = GpuRenderer::create(w, h);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), AppError::Kind::Render);
  }
}

}  // namespace
}  // namespace kestrel
