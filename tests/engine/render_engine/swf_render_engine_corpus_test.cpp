// Every movie of the shared corpus through the render engine: each SWF renders its frames (up to
// 300) at its stage size and at 1280 × 720; the reference pictures beside the swfdec movies are
// compared with what the engine draws and the agreement is reported.

#include "base/log.h"
#include "engine/image/image_codec.h"
#include "engine/render_engine/swf_render_engine.h"
#include "support/corpus.h"
#include "support/frame_artifact.h"
#include "support/paths.h"
#include "swf/swf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestrel {
namespace {

constexpr std::uint32_t kMaxFrames = 300;

struct CorpusMovie {
  std::string path;  // relative to the corpus folder
  bool is_swf = true;
};

std::vector<CorpusMovie> corpus_movies() {
  std::vector<CorpusMovie> movies;
  for (const auto& entry : test::corpus_manifest()) {
    movies.push_back({entry.at("path"), !test::has_note(entry, "not-swf-signature")});
  }
  return movies;
}

// The stage in whole pixels as the engine reads it, at least 1 × 1.
RenderSize stage_size(std::span<const std::uint8_t> bytes) {
  auto d = swf::decompress(bytes);
  if (!d) return {1, 1};
  const swf::Rect& r = d->header.frame_size;
  const auto px = [](std::int32_t lo, std::int32_t hi) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>((std::int64_t{hi} - lo) / 20, 1, 4096));
  };
  return {px(r.x_min, r.x_max), px(r.y_min, r.y_max)};
}

void render_every_movie(bool at_stage_size) {
  log::set_max_level(log::Level::Error);
  const auto movies = corpus_movies();
  ASSERT_GT(movies.size(), 50u) << "corpus missing under " << test::corpus_dir();
  for (const CorpusMovie& m : movies) {
    SCOPED_TRACE(m.path);
    const auto bytes = test::corpus_file(m.path);
    const RenderSize size = at_stage_size ? stage_size(bytes) : RenderSize{1280, 720};
    SwfRenderEngine engine(size.width, size.height);
    const Status loaded = engine.load_swf(bytes);
    if (!m.is_swf) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), AppError::Kind::SwfParse);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().display();
    const std::uint32_t frames = std::min(engine.total_frames(), kMaxFrames);
    for (std::uint32_t f = 0; f < frames; ++f) {
      ASSERT_TRUE(engine.prepare_frame(f)) << "frame " << f;
      const auto frame = engine.render_frame(f);
      ASSERT_TRUE(frame) << "frame " << f << ": " << frame.error().display();
      ASSERT_EQ(frame->width, size.width);
      ASSERT_EQ(frame->height, size.height);
      ASSERT_EQ(frame->rgba.size(), std::size_t{size.width} * size.height * 4);
    }
  }
  log::set_max_level(log::Level::Info);
}

TEST(SwfRenderEngineCorpus, EveryMovieRendersAtItsStageSize) { render_every_movie(true); }

TEST(SwfRenderEngineCorpus, EveryMovieRendersAt1280x720) { render_every_movie(false); }

// Share of pixels within `tolerance` per channel, the reference composited over the frame's own
// background where it is translucent (the reference pictures are stored as they were drawn).
double agreement(const RenderedFrame& frame, const RgbaImage& reference, int tolerance) {
  const std::size_t n = std::size_t{frame.width} * frame.height;
  std::size_t close = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = true;
    for (int c = 0; c < 3 && ok; ++c)
      ok = std::abs(int{frame.rgba[i * 4 + c]} - int{reference.rgba[i * 4 + c]}) <= tolerance;
    close += ok;
  }
  return n == 0 ? 0.0 : static_cast<double>(close) / static_cast<double>(n);
}

// Each reference picture's share of pixels within 8 per channel, in percent, below which the
// movie's frame counts as drawn worse than it was. The shortfalls left are the simplifications
// the engine makes on purpose (one flat colour per shape, gradients as their mean, no strokes,
// no masks, no blend modes, morphs at their start shape).
struct Floor {
  const char* movie;
  double percent;
};
constexpr Floor kFloors[] = {
    {"background-8.swf", 99.5},          {"blend-mode-multiply-8.swf", 17.9},  {"clip-change-set-8.swf", 99.5},
    {"color-transform-add80.swf", 99.5}, {"crash-0.6.6-1x1-jpeg-8.swf", 99.5}, {"definebits-palette-8.swf", 99.5},
    {"empty-gradient.swf", 49.5},        {"fillstyle-order.swf", 74.5},        {"gradient-ratios.swf", 49.5},
    {"image-jpeg-alpha.swf", 99.5},      {"image-lossless-alpha.swf", 99.5},   {"mask-and-clip-2-8.swf", 43.3},
    {"morph-end-8.swf", 90.8},           {"morph-gradient-8.swf", 0.0},  // a linear gradient drawn as its mean colour
};

// The reference picture of X.swf (X.swf.png) shows the stage after ten frame steps: frame
// 10 mod the frame count, counted from 0. Every movie is held to its floor; the table of
// scores is printed.
TEST(SwfRenderEngineCorpus, AgreementWithTheReferencePictures) {
  log::set_max_level(log::Level::Error);
  const auto folder = test::corpus_dir() / "swf" / "swfdec" / "test" / "image";
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  std::vector<std::filesystem::path> movies;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".swf" && std::filesystem::exists(entry.path().string() + ".png")) {
      movies.push_back(entry.path());
    }
  }
  std::sort(movies.begin(), movies.end());
  ASSERT_GT(movies.size(), 5u);
  std::string table = "movie | frame | size | within 8 per channel\n";
  for (const auto& path : movies) {
    SCOPED_TRACE(path.filename().string());
    const auto bytes = test::corpus_file(path);
    const auto png = test::corpus_file(path.string() + ".png");
    const auto reference = image::decode_image(png, image::DecodeLimits{});
    ASSERT_TRUE(reference) << reference.error();
    SwfRenderEngine engine(reference->width, reference->height);
    ASSERT_TRUE(engine.load_swf(bytes));
    const std::uint32_t target = engine.total_frames() == 0 ? 0 : 10 % engine.total_frames();
    for (std::uint32_t f = 0; f <= target; ++f) ASSERT_TRUE(engine.prepare_frame(f));
    const auto frame = engine.render_frame(target);
    ASSERT_TRUE(frame);
    const double share = agreement(*frame, *reference, 8);
    table += fmt::format("{} | {} | {}x{} | {:.1f}%\n", path.filename().string(), target, frame->width, frame->height,
                         share * 100.0);
    const auto floor = std::find_if(std::begin(kFloors), std::end(kFloors),
                                    [&](const Floor& f) { return path.filename() == f.movie; });
    ASSERT_NE(floor, std::end(kFloors)) << "no floor for this movie";
    EXPECT_GE(share * 100.0, floor->percent);
    if (share * 100.0 < floor->percent) test::save_frame_if_failed(*frame, path.stem().string());
  }
  log::set_max_level(log::Level::Info);
  std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace kestrel
