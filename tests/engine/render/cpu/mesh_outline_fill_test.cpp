// The solid-mesh fill against the triangle walk it replaced (kept as a reference): bit-identical
// on ordinary meshes, and slivers that each span the whole height filled once from their outline.

#include "engine/render/cpu/mesh_outline_fill.h"

#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/render_test_util.h"
#include "reference_raster.h"
#include "support/frame_artifact.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrel {
namespace {

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;
constexpr std::uint32_t kGrey = background_word(90, 120, 150, 255);

RenderShape random_mesh(std::mt19937& rng) {
  std::uniform_real_distribution<float> x(-12.0f, kWidth + 12.0f), y(-12.0f, kHeight + 12.0f), small(-3.0f, 3.0f);
  std::uniform_int_distribution<int> kind(0, 9), count(1, 30);
  RenderShape shape;
  const float alphas[] = {1.0f, 1.0f, 0.5f, 0.3f, 0.0f, 0.8f};
  shape.color = {std::uniform_real_distribution<float>(0, 1)(rng), std::uniform_real_distribution<float>(0, 1)(rng),
                 std::uniform_real_distribution<float>(0, 1)(rng), alphas[rng() % 6]};
  const int triangles = count(rng);
  for (int t = 0; t < triangles; ++t) {
    const int k = kind(rng);
    const auto base = static_cast<std::uint32_t>(shape.vertices.size());
    if (k < 6 || base < 2) {
      // A free triangle, large or small.
      const Vec2 p{x(rng), y(rng)};
      const float s = k < 3 ? 1.0f : 0.15f;
      for (int v = 0; v < 3; ++v) {
        const Vec2 q = v == 0 ? p : Vec2{p.x + (x(rng) - p.x) * s + small(rng), p.y + (y(rng) - p.y) * s + small(rng)};
        shape.vertices.push_back({q, {}, {}});
      }
      shape.indices.insert(shape.indices.end(), {base, base + 1, base + 2});
    } else if (k < 9) {
      // A triangle sharing an edge with the previous vertices, as tessellated meshes do.
      shape.vertices.push_back({{x(rng), y(rng)}, {}, {}});
      shape.indices.insert(shape.indices.end(), {base - 2, base - 1, base});
    } else {
      // A damaged group: an index past the end.
      shape.indices.insert(shape.indices.end(), {0, base + 5, 0});
    }
  }
  return shape;
}

TEST(CpuMeshFill, MatchesTheTriangleWalkOnSeededRandomMeshes) {
  CpuRenderer renderer(kWidth, kHeight);
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<RenderShape> shapes;
    for (int i = static_cast<int>(rng() % 4); i >= 0; --i) shapes.push_back(random_mesh(rng));
    const std::uint32_t background = seed % 3 == 0 ? background_word(0, 0, 0, 0) : kGrey;
    const RenderedFrame got = renderer.render(background, shapes);
    const RenderedFrame want = test::reference_render(kWidth, kHeight, background, shapes);
    ASSERT_EQ(got.rgba, want.rgba);
  }
}

// A fan of thin triangles from the bottom-left corner to points 0.01 px apart along the top
// edge: each spans every row, together they cover the triangle (0, 0), (64, 0), (0, 48).
RenderShape sliver_fan(Color color, bool mixed_turns) {
  RenderShape shape;
  shape.color = color;
  shape.vertices.push_back({{0.0f, static_cast<float>(kHeight)}, {}, {}});
  constexpr int kSteps = 6400;
  for (int i = 0; i <= kSteps; ++i) {
    shape.vertices.push_back({{static_cast<float>(kWidth) * static_cast<float>(i) / kSteps, 0.0f}, {}, {}});
  }
  for (std::uint32_t i = 1; i <= kSteps; ++i) {
    if (mixed_turns && i % 2 == 0) {
      shape.indices.insert(shape.indices.end(), {0, i + 1, i});
    } else {
      shape.indices.insert(shape.indices.end(), {0, i, i + 1});
    }
  }
  return shape;
}

TEST(CpuMeshFill, SliversSpanningEveryRowAreFilledOnceFromTheirOutline) {
  CpuRenderer renderer(kWidth, kHeight);
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "triangles turned both ways" : "triangles turned one way");
    const RenderShape opaque = sliver_fan({1, 0, 0, 1}, mixed);
    ASSERT_GT(cpu_raster::triangle_row_visits(opaque, kHeight), 4u * kWidth * kHeight + 64 * 1024);
    // Opaque, the region is exactly what the walk covers.
    const RenderedFrame got = renderer.render(kGrey, {&opaque, 1});
    const RenderedFrame walked = test::reference_render(kWidth, kHeight, kGrey, {&opaque, 1});
    EXPECT_EQ(got.rgba, walked.rgba);
    if (got.rgba != walked.rgba) test::save_frame_if_failed(got, "sliver_fan");

    // Translucent, every covered pixel is blended once (the walk blends it once per sliver).
    const RenderShape half = sliver_fan({1, 0, 0, 0.5f}, mixed);
    const RenderedFrame blended = renderer.render(kGrey, {&half, 1});
    RenderedFrame once = background_frame(kWidth, kHeight, kGrey);
    for (std::size_t i = 0; i < once.rgba.size(); i += 4) {
      if (walked.rgba[i] == 255 && walked.rgba[i + 1] == 0) cpu_raster::put_pixel(&once.rgba[i], 255, 0, 0, 127);
    }
    EXPECT_EQ(blended.rgba, once.rgba);
  }
}

}  // namespace
}  // namespace kestrel
