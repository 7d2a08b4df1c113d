// What a whole conversion of a hostile movie costs: each movie of the memory table converts to
// MP4 (sound extraction included, the frames going to the in-memory sink) in a child process
// under a 2 GiB address-space limit, with a peak well under 1 GiB.

#include "engine/pipeline/conversion_run.h"
#include "engine/render_engine/swf_render_engine.h"
#include "support/hostile_movies.h"
#include "support/limited_child.h"
#include "support/memory_frame_sink.h"
#include "support/paths.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// The child's peak stays under 800 MiB, so that the program around a conversion (its window,
// the other jobs' bookkeeping) still fits under 1 GiB.
constexpr long kPeakBoundKib = 800l * 1024;

// Regression: the 500 MiB bodies of zeros were decompressed by the engine's load and by the
// sound extraction at the same time, and the 11000 × 11000 picture was copied into the bitmap
// cache and into every frame's quad: three of these movies went past 1 GiB. The frame of a 100 ×
// 30 px field of a million characters took 8.7 GiB: every glyph was laid out and tessellated
// before the field's cut.
TEST(ConversionMemory, EveryHostileMovieConvertsUnderOneGiB) {
  if (!test::address_space_limits_work()) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space up front, so an address-space limit "
                    "cannot be applied; the normal build runs this test";
  }
  for (const test::HostileMovie& movie : test::hostile_movies()) {
    SCOPED_TRACE(movie.name);
    test::TempDir dir;
    const test::ChildOutcome outcome = test::run_in_limited_child(2 * kGiB, [&](const auto& send) {
      AppSettings app;
      app.output_dir = dir.path();
      ConvertSettings settings;
      settings.output_format = OutputFormat::Mp4;
      const RunServices services{[](std::uint32_t w, std::uint32_t h) -> Result<std::unique_ptr<RenderEngine>> {
                                   return std::make_unique<SwfRenderEngine>(w, h, GpuRendererFactory{});
                                 },
                                 test::memory_sink_factory(std::make_shared<test::MemorySinkLog>())};
      const auto out = run_conversion(std::make_shared<RunControl>(), movie.file, "hostile", settings, app,
                                      std::nullopt, NoProgress{}, services);
      send(out ? "converted" : out.error().display());
      return 0;
    });
    EXPECT_EQ(outcome.signal, 0) << outcome.message;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
    // Floods of empty tags beyond the reader's tag budget are refused before a tag is stored.
    EXPECT_EQ(outcome.message, movie.beyond_tag_budget
                                   ? "SWF parse error: Failed to parse SWF: the movie holds more than 3145728 tags\n"
                                   : "converted\n");
    EXPECT_LT(outcome.peak_rss_kib, kPeakBoundKib) << outcome.message;
  }
}

}  // namespace
}  // namespace kestrel
