// What hostile movies cost: each movie of the memory table loads in a child process under a
// 2 GiB address-space limit and must load (or fail with an error) with a peak under 1 GiB,
// keeping only what its budgets allow; and an allocation that fails inside a load, an analysis
// or a tessellation ends that operation with a clear error, not the process.

#include "base/out_of_memory.h"
#include "engine/movie/swf_analyzer.h"
#include "engine/movie/swf_header_probe.h"
#include "engine/movie/swf_movie.h"
#include "engine/render/tessellator.h"
#include "engine/render_engine/swf_render_engine.h"
#include "engine_test_util.h"
#include "support/hostile_movies.h"
#include "support/limited_child.h"
#include "support/swf_builder.h"
#include "swf/swf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace kestrel {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr const char* kNoLimitsUnderAsan =
    "AddressSanitizer reserves terabytes of address space up front, so an address-space limit cannot be applied; "
    "the normal build runs this test";

// What a loaded document kept, as one line.
std::string summary(const SwfMovie& movie) {
  std::size_t bitmaps = 0, texts = 0, shapes = 0;
  for (const auto& [id, c] : movie.characters) {
    bitmaps += c.get<Character::Bitmap>() != nullptr;
    texts += c.get<Character::Text>() != nullptr;
    shapes += c.get<Character::Shape>() != nullptr;
  }
  std::set<const void*> pictures;
  for (const auto& f : movie.frame_bitmaps) {
    if (f) pictures.insert(f->pixels.get());
  }
  return fmt::format("bitmaps={} texts={} shapes={} frames={} frame_bitmaps={} frame_pictures={}", bitmaps, texts,
                     shapes, movie.frames.size(), movie.frame_bitmaps.size(), pictures.size());
}

constexpr const char* kTooManyTags = "SWF parse error: SWF parsing failed: the movie holds more than 3145728 tags";

TEST(MovieMemory, EveryHostileMovieLoadsUnderOneGiBWithinATwoGiBAddressSpace) {
  if (!test::address_space_limits_work()) GTEST_SKIP() << kNoLimitsUnderAsan;
  // In the table's order (see hostile_movies()).
  const char* const kept[] = {
      "bitmaps=0 texts=0 shapes=0 frames=1 frame_bitmaps=0 frame_pictures=0",
      // One 11000 × 11000 decode fits the picture budget, the dictionary's; the seven that would
      // replace it frame by frame are refused, so the movie shows that one picture.
      "bitmaps=1 texts=0 shapes=0 frames=8 frame_bitmaps=0 frame_pictures=0",
      "bitmaps=0 texts=0 shapes=0 frames=1 frame_bitmaps=0 frame_pictures=0",
      "bitmaps=0 texts=0 shapes=0 frames=1 frame_bitmaps=0 frame_pictures=0",
      "bitmaps=0 texts=0 shapes=0 frames=1 frame_bitmaps=0 frame_pictures=0",
      "bitmaps=0 texts=0 shapes=0 frames=1 frame_bitmaps=0 frame_pictures=0",
      "bitmaps=0 texts=0 shapes=1 frames=1 frame_bitmaps=0 frame_pictures=0",
      "bitmaps=0 texts=1 shapes=0 frames=1 frame_bitmaps=0 frame_pictures=0",
      "bitmaps=0 texts=1 shapes=0 frames=1 frame_bitmaps=0 frame_pictures=0",
      // Regression: 20 million empty tags took 7.4 GB, 5 million empty sound stream blocks
      // 3.7 GB; beyond the reader's tag budget they are refused before a tag is stored.
      kTooManyTags,
      kTooManyTags,
      "bitmaps=0 texts=0 shapes=0 frames=1000001 frame_bitmaps=0 frame_pictures=0",
      // Regression: 2 097 000 empty tags, ShowFrames or moves, in 4-15 KB files, took over 1 GiB
      // to convert at a few hundred bytes a tag; just under the larger budget each loads.
      "bitmaps=0 texts=0 shapes=0 frames=1 frame_bitmaps=0 frame_pictures=0",
      "bitmaps=0 texts=0 shapes=0 frames=3145001 frame_bitmaps=0 frame_pictures=0",
      "bitmaps=0 texts=0 shapes=1 frames=1 frame_bitmaps=0 frame_pictures=0",
  };
  const auto movies = test::hostile_movies();
  ASSERT_EQ(movies.size(), std::size(kept));
  for (std::size_t i = 0; i < movies.size(); ++i) {
    const test::HostileMovie& movie = movies[i];
    SCOPED_TRACE(movie.name);
    const test::ChildOutcome outcome = test::run_in_limited_child(2 * kGiB, [&](const auto& send) {
      {
        const auto document = read_movie_document(movie.file);
        send(document ? summary(*document) : document.error().display());
      }
      SwfRenderEngine engine(1280, 720, GpuRendererFactory{});
      const Status loaded = engine.load_swf(movie.file);
      send(loaded ? "engine loaded" : loaded.error().display());
      return 0;
    });
    EXPECT_EQ(outcome.signal, 0) << outcome.message;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
    EXPECT_EQ(outcome.message,
              fmt::format("{}\n{}\n", kept[i], movie.beyond_tag_budget ? kTooManyTags : "engine loaded"));
    EXPECT_LT(outcome.peak_rss_kib, static_cast<long>(kGiB / 1024)) << outcome.message;
  }
}

// Regression: a file of 20 million empty tags failed add_files after taking 7.4 GB. The header
// probe and the analysis that add a job refuse a flood with a clear error, well under 1 GiB.
TEST(MovieMemory, TagFloodsAreRefusedByTheProbeAndTheAnalysis) {
  if (!test::address_space_limits_work()) GTEST_SKIP() << kNoLimitsUnderAsan;
  const std::string reason = "the movie holds more than 3145728 tags";
  for (const test::HostileMovie& movie : test::hostile_movies()) {
    if (!movie.beyond_tag_budget) continue;
    SCOPED_TRACE(movie.name);
    const test::ChildOutcome outcome = test::run_in_limited_child(2 * kGiB, [&](const auto& send) {
      const auto header = parse_swf_header(movie.file);
      send(header ? "probed" : header.error().display());
      const auto analysis = analyze_swf_data(movie.file);
      send(analysis ? "analysed" : analysis.error().display());
      return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
    EXPECT_EQ(outcome.message, fmt::format("SWF parse error: Failed to parse SWF: {}\nSWF parse error: SWF parsing "
                                           "failed: {}\n",
                                           reason, reason));
    EXPECT_LT(outcome.peak_rss_kib, static_cast<long>(kGiB / 1024)) << outcome.message;
  }
}

// Regression: a sprite placing itself k times asked for k^11 nodes per frame: 1.3 s and 402 MiB
// a frame for k = 4, an uncaught std::bad_alloc for k = 5 and 6, from files under 200 bytes.
// Each frame now stops at its budget, well inside the memory the process has.
TEST(MovieMemory, FanOutSpriteFramesDrawWithinTheirBudget) {
  if (!test::address_space_limits_work()) GTEST_SKIP() << kNoLimitsUnderAsan;
  for (const std::uint16_t k : {4, 6}) {
    SCOPED_TRACE(k);
    const swf::Bytes file = test::fan_out_movie(k);
    const test::ChildOutcome outcome = test::run_in_limited_child(2 * kGiB, [&](const auto& send) {
      SwfRenderEngine engine(320, 240, GpuRendererFactory{});
      if (!engine.load_swf(file)) return 1;
      for (std::uint32_t f = 0; f < 2; ++f) {
        if (!engine.prepare_frame(f)) return 2;
        const auto frame = engine.render_frame(f);
        if (!frame) return 3;
        // The square of the outermost level is drawn.
        send(frame->rgba[0] == 255 && frame->rgba[1] == 0 ? "drawn" : "missing");
      }
      return 0;
    });
    EXPECT_EQ(outcome.signal, 0) << outcome.message;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
    EXPECT_EQ(outcome.message, "drawn\ndrawn\n");
    EXPECT_LT(outcome.peak_rss_kib, 512l * 1024) << outcome.message;
  }
}

TEST(MovieMemory, AFailedAllocationEndsTheOperationWithAClearError) {
  if (!test::address_space_limits_work()) GTEST_SKIP() << kNoLimitsUnderAsan;
  const swf::Bytes zeros = test::zero_body_cws();
  const swf::Bytes small = test::SwfBuilder()
                               .add(test::rect_shape(1, {0, 2000, 0, 1000}, {255, 0, 0, 255}))
                               .add(test::place(1, 1))
                               .show_frame()
                               .fws();
  const auto staircase = swf::read_movie(test::staircase_movie());
  ASSERT_TRUE(staircase);
  std::optional<swf::DefineShape> stairs;
  for (const swf::Tag& t : staircase->tags) {
    if (const auto* s = std::get_if<swf::DefineShape>(&t.variant())) stairs = *s;
  }
  ASSERT_TRUE(stairs.has_value());
  Character::Shape shape{.records = stairs->shape.records,
                         .fill_styles = stairs->shape.styles.fill_styles,
                         .line_styles = stairs->shape.styles.line_styles,
                         .id = 1,
                         .non_zero_winding = false};
  const std::string oom(kOutOfMemoryText);

  using Send = std::function<void(const std::string&)>;
  const struct Row {
    const char* name;
    std::function<void(const Send&)> run;
    std::string expected;
  } rows[] = {
      {"render engine load, then another movie",
       [&](const Send& send) {
         SwfRenderEngine engine(320, 240, GpuRendererFactory{});
         const Status refused = engine.load_swf(zeros);
         send(refused ? "loaded" : refused.error().message());
         const Status next = engine.load_swf(small);
         send(next && engine.total_frames() == 1 ? "next loaded" : "next failed");
       },
       oom + "\nnext loaded\n"},
      {"movie document",
       [&](const Send& send) {
         const auto document = read_movie_document(zeros);
         send(document ? "loaded" : document.error().message());
       },
       oom + "\n"},
      {"analyser",
       [&](const Send& send) {
         const auto analysis = analyze_swf_data(zeros);
         send(analysis ? "analysed" : analysis.error().message());
       },
       oom + "\n"},
      // The tessellator either stops with the shape left out or falls back to its bounds; either
      // way it answers.
      {"tessellator",
       [&](const Send& send) {
         (void)tessellate_shape(shape, swf::Matrix{});
         send("answered");
       },
       "answered\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Room for the work's small allocations, not for its large ones.
    const std::uint64_t limit = test::address_space_in_use() + 256ull * 1024 * 1024;
    const test::ChildOutcome outcome = test::run_in_limited_child(limit, [&](const Send& send) {
      row.run(send);
      return 0;
    });
    EXPECT_EQ(outcome.signal, 0) << outcome.message;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
    EXPECT_EQ(outcome.message, row.expected);
  }
}

}  // namespace
}  // namespace kestrel
