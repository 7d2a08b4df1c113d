// Every frame the engine draws on the CPU stays what it was: each corpus movie's first frames, and
// movies of shapes that move and stand, are drawn at 1280 × 720 and each movie's frames hashed;
// the hashes were taken from the drawing before the mesh cache kept meshes in the shapes' own
// space and the triangle walk stepped its edges. A speed-up of the composition or the rasteriser
// that changes one byte of one frame changes its movie's hash. (A reference drawn beside the new
// code in the test would share the tessellator and the composition with it, so only hashes the
// earlier code computed pin those.)

#include "engine/render_engine/swf_render_engine.h"
#include "support/corpus.h"
#include "support/frame_artifact.h"
#include "support/long_timeline_movie.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace kestrel {
namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kFramesPerMovie = 12;

// 64-bit FNV-1a, carried on from frame to frame of a movie.
std::uint64_t fnv1a(std::uint64_t h, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

struct Drawn {
  std::uint64_t hash = 0;  // 0 for a movie that does not load
  RenderedFrame last;
};

// The movie's first frames drawn on the CPU and hashed in order.
Drawn draw_frames(std::span<const std::uint8_t> bytes, std::uint32_t frames) {
  SwfRenderEngine engine(kWidth, kHeight, GpuRendererFactory{});
  Drawn out;
  if (!engine.load_swf(bytes)) return out;
  out.hash = 14695981039346656037ull;
  for (std::uint32_t f = 0; f < std::min(engine.total_frames(), frames); ++f) {
    if (!engine.prepare_frame(f)) break;
    auto frame = engine.render_frame(f);
    if (!frame) break;
    out.hash = fnv1a(out.hash, frame->rgba);
    out.last = std::move(*frame);
  }
  return out;
}

// Hashes of the drawing as it was, by movie (corpus path, or the name of a movie made here).
const std::map<std::string, std::uint64_t> kExpected = {
    {"moving_squares", 0x5eb010c7aeea4fb1ull},
    {"octagons_100_moving", 0xc7c7c11f228b877cull},
    {"swf/derived/shared/hello-world.cut-1000.swf", 0xfa8c73d321916325ull},
    {"swf/derived/shared/hello-world.zws.swf", 0xca2974b13311257dull},
    {"swf/derived/shared/morph-rotating-square.cut-300.swf", 0x913150f715075ca5ull},
    {"swf/derived/shared/squares.zws.swf", 0xc5ced4ab67381343ull},
    {"swf/gnash/testsuite/movies.all/tic_tac2.swf", 0xf0a2f4a8d754ddb9ull},
    {"swf/gnash/testsuite/movies.all/vnc2swf.swf", 0xd40ae218f26c5866ull},
    {"swf/gnash/testsuite/samples/car_smash.swf", 0x89118ce204762325ull},
    {"swf/gnash/testsuite/samples/gradient-tests.swf", 0x5b818bf24ba58550ull},
    {"swf/gnash/testsuite/samples/subshapes.swf", 0xa11735a48ebfd05ull},
    {"swf/gnash/testsuite/samples/test.swf", 0xd0becb060d1f7f85ull},
    {"swf/gnash/testsuite/samples/test_15bpp_bitmap.swf", 0x26dd985207a49733ull},
    {"swf/gnash/testsuite/samples/test_gradients_alpha.swf", 0x3c7e5bd7a57618aull},
    {"swf/gnash/testsuite/samples/test_shape_tweening-2.swf", 0x6df3f65389d042a5ull},
    {"swf/gnash/testsuite/samples/test_shape_tweening.swf", 0x549239b4fa366285ull},
    {"swf/npm/soundmanager2-2.97.20170602/package/swf/soundmanager2.swf", 0xfa8c73d321916325ull},
    {"swf/npm/videojs-swf-5.4.2/package/dist/video-js.swf", 0x52bda05e66a4a325ull},
    {"swf/open-flash-db-movies/blank/main.swf", 0xfa8c73d321916325ull},
    {"swf/open-flash-db-movies/hello-world/main.swf", 0xca2974b13311257dull},
    {"swf/open-flash-db-movies/morph-rotating-square/main.swf", 0x913150f715075ca5ull},
    {"swf/open-flash-db-movies/squares/main.swf", 0xc5ced4ab67381343ull},
    {"swf/shumway/examples/audio/sound2.swf", 0x1b6ed30d52702e85ull},
    {"swf/shumway/examples/rendering/images0.swf", 0xb0f3a61e9511b446ull},
    {"swf/shumway/examples/timeline/Simple.swf", 0x5564fd3c00749e85ull},
    {"swf/shumway/test/swfs/acid/acid-bitmap-fill.swf", 0x9ddaac34120ff069ull},
    {"swf/shumway/test/swfs/acid/acid-clip-2.swf", 0x47f33778bc3d6dc4ull},
    {"swf/shumway/test/swfs/acid/acid-large.swf", 0x3c81880a9e731616ull},
    {"swf/shumway/test/swfs/acid/acid-text-6.swf", 0x5fc679663039c395ull},
    {"swf/shumway/test/swfs/as3-loader/bug1157243/empty.swf", 0x0ull},
    {"swf/shumway/test/swfs/as3-loader/bug1157243/invalid.swf", 0x0ull},
    {"swf/shumway/test/swfs/fuzz/0db0a01a92ae6ad0d2805dcfbac2ddf9a9689e77cd007924adfac57b543b1ed2.swf",
     0xe46e20761c6fe325ull},
    {"swf/shumway/test/swfs/gradientTransform.swf", 0x84850187834ba325ull},
    {"swf/shumway/test/swfs/invalidClipDepth.swf", 0x7212bcc288ed2325ull},
    {"swf/shumway/test/swfs/lzma.swf", 0xfa8c73d321916325ull},
    {"swf/shumway/test/swfs/lzma_bytes.swf", 0xfa8c73d321916325ull},
    {"swf/swfdec/test/image/background-8.swf", 0xf20c38ded8c8d547ull},
    {"swf/swfdec/test/image/blend-mode-multiply-8.swf", 0xad3e02fc2b348da5ull},
    {"swf/swfdec/test/image/clip-change-set-8.swf", 0x9dc61c6e88da5325ull},
    {"swf/swfdec/test/image/color-transform-add80.swf", 0xb14dd4e1cd66f785ull},
    {"swf/swfdec/test/image/crash-0.6.6-1x1-jpeg-8.swf", 0x1e17df5664200325ull},
    {"swf/swfdec/test/image/definebits-palette-8.swf", 0xc9d98106b199af49ull},
    {"swf/swfdec/test/image/empty-gradient.swf", 0xbb5b165224d16325ull},
    {"swf/swfdec/test/image/fillstyle-order.swf", 0xb37d039ca3f30325ull},
    {"swf/swfdec/test/image/gradient-ratios.swf", 0x7c0f946032a68325ull},
    {"swf/swfdec/test/image/image-jpeg-alpha.swf", 0x1ecd748a38725325ull},
    {"swf/swfdec/test/image/image-lossless-alpha.swf", 0xeb6885c0c87a125ull},
    {"swf/swfdec/test/image/mask-and-clip-2-8.swf", 0x82c7a1fe737f9725ull},
    {"swf/swfdec/test/image/morph-end-8.swf", 0x27f8e7895ee1cb25ull},
    {"swf/swfdec/test/image/morph-gradient-8.swf", 0x695be70b55b0e325ull},
    {"swf/swfdec/test/sound/adpcm-2.swf", 0xfa8c73d321916325ull},
    {"swf/swfdec/test/sound/adpcm-4.swf", 0xfa8c73d321916325ull},
    {"swf/swfdec/test/sound/crash-0.5.3-no-samples.swf", 0xfa8c73d321916325ull},
    {"swf/swfdec/test/trace/crash-0.5.5-cvs-truncated2.swf", 0x7a08151265592325ull},
    {"swf/swfdec/test/trace/crash-0.7.1-uncompressed-half-samples-8.swf", 0xfa8c73d321916325ull},
    {"swf/transform-swf/src/test/resources/swf-reference/DefineFont.swf", 0xcbf29ce484222325ull},
    {"swf/transform-swf/src/test/resources/swf-reference/PathsArePostscript.swf", 0xcbf29ce484222325ull},
    {"swf/transform-swf/src/test/resources/swf-reference/SoundStreamBlock.swf", 0xcbf29ce484222325ull},
    {"swf/transform-swf/src/test/resources/swf-reference/VideoFrame.swf", 0xfa8c73d321916325ull},
    {"swf/transform-swf/test/data/swf/error/lines.swf", 0x2737803a3ee0a325ull},
};

TEST(CorpusFrames, StayAsTheyWereDrawn) {
  std::map<std::string, Drawn> got;
  for (const auto& entry : test::corpus_manifest()) {
    const std::string path = entry.at("path");
    got[path] = draw_frames(test::corpus_file(path), kFramesPerMovie);
  }
  got["octagons_100_moving"] = draw_frames(test::octagons_movie(100, 20, true), 20);
  got["moving_squares"] = draw_frames(test::moving_squares_movie(20), 20);
  std::string table;
  for (const auto& [name, drawn] : got) {
    SCOPED_TRACE(name);
    const auto it = kExpected.find(name);
    const bool same = it != kExpected.end() && it->second == drawn.hash;
    EXPECT_TRUE(same) << fmt::format("hash {:#x}", drawn.hash);
    if (!same && !drawn.last.rgba.empty()) {
      std::string file = name;
      std::replace(file.begin(), file.end(), '/', '_');
      test::save_frame_if_failed(drawn.last, file);
    }
    table += fmt::format("    {{\"{}\", {:#x}ull}},\n", name, drawn.hash);
  }
  if (::testing::Test::HasFailure()) fmt::print("the hashes drawn now:\n{}", table);
}

}  // namespace
}  // namespace kestrel
