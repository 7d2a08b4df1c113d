// The CPU renderer against its reference triangle walk on real frames: every corpus movie's
// first frames at 1280 × 720, each frame's meshes drawn both ways, must come out byte for byte
// the same.

#include "engine/render/cpu/reference_raster.h"
#include "engine/render_engine/swf_render_engine.h"
#include "support/corpus.h"
#include "support/frame_artifact.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrel {
namespace {

// Plays the opening frames of every movie in the corpus through an engine whose renderer draws
// each frame with the CPU renderer and again with the reference walk. The engine gets its renderer
// from a factory, so the check sits inside the normal render path and the engine receives the CPU
// frame unchanged. Differences are gathered in one Comparison shared by all movies and are judged
// only after the last one.
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kFramesPerMovie = 12;

struct Comparison {
  std::size_t frames = 0;
  std::vector<std::string> mismatches;
  // Set before each movie's engine is made, so a mismatch names the movie being drawn.
  std::string movie;
};

// Draws with the CPU renderer and checks each frame against the reference walk.
class CheckedCpuRenderer final : public Renderer {
 public:
  CheckedCpuRenderer(std::uint32_t w, std::uint32_t h, Comparison& out) : cpu_(w, h), out_(out) {}
  void clear(std::uint32_t) override {}
  void draw_shapes(std::span<const RenderShape>) override {}
  RenderedFrame render(std::uint32_t background, std::span<const RenderShape> shapes) override {
    RenderedFrame frame = cpu_.render(background, shapes);
    // Taking the size from the drawn frame makes both pictures cover the same pixels.
    const RenderedFrame want = test::reference_render(frame.width, frame.height, background, shapes);
    ++out_.frames;
    if (frame.rgba != want.rgba) {
      // The number runs on across movies: after 12 frames of one movie, the next movie's first is
      // frame 13.
      out_.mismatches.push_back(fmt::format("{} frame {}", out_.movie, out_.frames));
      test::save_frame_if_failed(frame, "mesh_fill_" + std::to_string(out_.mismatches.size()));
    }
    return frame;
  }
  RenderedFrame render_bitmap(std::span<const std::uint8_t> picture, std::uint32_t w, std::uint32_t h,
                              std::uint32_t background) override {
    return cpu_.render_bitmap(picture, w, h, background);
  }
  RenderSize size() const override { return cpu_.size(); }

 private:
  CpuRenderer cpu_;
  Comparison& out_;
};

TEST(CpuMeshFillCorpus, FramesMatchTheTriangleWalk) {
  Comparison result;
  for (const auto& entry : test::corpus_manifest()) {
    const std::string path = entry.at("path");
    const auto bytes = test::corpus_file(path);
    result.movie = path;
    GpuRendererFactory checked = [&](std::uint32_t w, std::uint32_t h) -> Result<GpuRendererChoice> {
      return GpuRendererChoice{std::make_unique<CheckedCpuRenderer>(w, h, result), "checked CPU"};
    };
    SwfRenderEngine engine(kWidth, kHeight, checked);
    // A movie that does not load is skipped, not failed.
    if (!engine.load_swf(bytes)) continue;
    const std::uint32_t frames = std::min(engine.total_frames(), kFramesPerMovie);
    for (std::uint32_t f = 0; f < frames; ++f) {
      if (!engine.prepare_frame(f)) break;
      (void)engine.render_frame(f);
    }
  }
  // Keeps the test from passing when few or no movies were drawn: at 12 compared frames each,
  // eight movies give only 96.
  EXPECT_GT(result.frames, 100u);
  EXPECT_TRUE(result.mismatches.empty()) << fmt::format("{}", fmt::join(result.mismatches, ", "));
}

}  // namespace
}  // namespace kestrel
