/*
 * Checks the planning done before a conversion: the output size worked out from stage and
 * settings, the frames to convert, the file path and the depth of the frame queue. Each planning
 * function is called directly with plain values, mostly from a table of rows, and its answer is
 * compared with the row. Size limits and names in the expected messages come from the format
 * traits, while the sizes themselves are written out, so a changed cap shows up as a failing row.
 * The tests share no state.
 */
#include "engine/pipeline/output_plan.h"

#include "base/log.h"
#include "model/format_traits.h"
#include "model/wire_name.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// A side left out stays unset, which makes the resolver take that side from the stage; the other
// settings keep their defaults.
ConvertSettings with(OutputFormat format, std::optional<std::uint32_t> w = {}, std::optional<std::uint32_t> h = {}) {
  ConvertSettings s;
  s.output_format = format;
  s.width = w;
  s.height = h;
  return s;
}

TEST(ResolveOutputSize, ResolutionBoundsHoldForEveryFormat) {
  struct Row {
    std::uint32_t w, h;
    bool ok;
  };
  // Both ends of the range are accepted, and each side is tried one step outside it on its own.
  const Row rows[] = {{16, 16, true},     {15, 100, false},   {100, 15, false}, {7680, 4320, true},
                      {7681, 100, false}, {100, 4321, false}, {0, 0, false}};
  // Even a format with a smaller cap must answer 7681x100 with the range message, so the range
  // check has to come before the cap check.
  for (const auto& traits : format_list()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(fmt::format("{} {}x{}", wire_name(traits.format), row.w, row.h));
      auto got = resolve_output_size(row.w, row.h, with(traits.format));
      if (!row.ok) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().display(),
                  fmt::format("Encoder error: Output resolution {}x{} is outside the supported range 16x16 to "
                              "7680x4320",
                              row.w, row.h));
      } else if (traits.cap_width == 0) {
        // A cap width of 0 means no cap, so the size must come back unchanged. Capped formats are
        // passed over here because 7680x4320 would be scaled down for them.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (OutputSize{row.w, row.h}));
      }
    }
  }
}

TEST(ResolveOutputSize, PerFormatCapsWithExplicitAndAutomaticSizes) {
  struct Row {
    OutputFormat format;
    std::uint32_t stage_w, stage_h;
    std::optional<std::uint32_t> w, h;
    std::optional<OutputSize> expected;  // none: the cap message
  };
  using F = OutputFormat;
  // Without explicit sizes, the smaller of the two cap ratios scales both sides. For 2000x1500
  // under 1920x1080 that is 0.72, giving 1440x1080. A scaled side is brought down to an even
  // number (1921 * 1080 / 1081 is 1919.2, so 1918) and is at least 16 (20 / 6 is 3.3, so 16).
  const Row rows[] = {
      {F::Gif, 2000, 1500, {}, {}, OutputSize{1440, 1080}},
      {F::Avi, 1921, 1081, {}, {}, OutputSize{1918, 1080}},
      {F::ThreeGp, 7680, 20, {}, {}, OutputSize{1280, 16}},
      {F::AviAlpha, 3840, 2160, {}, {}, OutputSize{3840, 2160}},
      {F::AviAlpha, 7680, 4320, {}, {}, OutputSize{3840, 2160}},
      {F::Mp4, 7680, 4320, {}, {}, OutputSize{7680, 4320}},
      {F::Mov, 7680, 4320, {}, {}, OutputSize{7680, 4320}},
      {F::PngSeq, 7680, 4320, {}, {}, OutputSize{7680, 4320}},
      {F::Flv, 960, 2160, {}, {}, OutputSize{480, 1080}},     // over in height only: the height ratio
      {F::Mpeg, 1919, 1079, {}, {}, OutputSize{1919, 1079}},  // odd within the cap stays odd
      {F::Avi, 800, 1200, 1920, {}, std::nullopt},            // a width was given: no scaling
      {F::Wmv, 100, 100, {}, 1081, std::nullopt},
      {F::Gif, 100, 100, 1920, 1080, OutputSize{1920, 1080}},
      {F::ThreeGp, 100, 100, 1280, 721, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} stage {}x{}", wire_name(row.format), row.stage_w, row.stage_h));
    auto got = resolve_output_size(row.stage_w, row.stage_h, with(row.format, row.w, row.h));
    if (row.expected) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *row.expected);
    } else {
      ASSERT_FALSE(got);
      const auto& t = format_traits(row.format);
      // A side that was not set is reported at its stage value, so width 1920 on an 800x1200 stage
      // reads as 1920x1200.
      EXPECT_EQ(got.error().display(),
                fmt::format("Encoder error: {} supports output up to {}x{}; requested {}x{}", t.cap_name, t.cap_width,
                            t.cap_height, row.w.value_or(row.stage_w), row.h.value_or(row.stage_h)));
    }
  }
}

TEST(ResolveOutputSize, ExplicitWidthForAviNamesTheRequestedSizeAndScalingIsLogged) {
  auto failed = resolve_output_size(1000, 1200, with(OutputFormat::Avi, 1920));
  ASSERT_FALSE(failed);
  // Unlike display(), message() carries no "Encoder error: " prefix.
  EXPECT_EQ(failed.error().message(), "AVI (MPEG-4) supports output up to 1920x1080; requested 1920x1200");

  // The capture has to exist before the call, or the line logged by the scaling would be missed.
  log::Capture capture;
  ASSERT_TRUE(resolve_output_size(2000, 1500, with(OutputFormat::Gif)));
  EXPECT_EQ(capture.count(log::Level::Info,
                          "[Video Pipeline] Original 2000x1500 exceeds Animated GIF limit; using 1440x1080"),
            1u);
}

TEST(FrameRange, StartAndEndAreBoundedByTheHeaderCount) {
  struct Row {
    std::uint32_t frames;
    std::optional<std::uint32_t> start, end;
    FrameRange expected;
  };
  // The end is exclusive. Both bounds are clamped to the frame count, and an end before the start
  // is raised to it, so 5 to 3 becomes the empty range 5 to 5.
  const Row rows[] = {
      {10, {}, {}, {0, 10}},  {10, 2, {}, {2, 10}}, {10, {}, 4, {0, 4}}, {10, 5, 3, {5, 5}},
      {10, 12, {}, {10, 10}}, {10, 3, 99, {3, 10}}, {0, {}, {}, {0, 0}}, {10, 10, 10, {10, 10}},
  };
  for (const auto& row : rows) {
    // An unset bound prints as 4294967295, since -1 is converted to the unsigned type.
    SCOPED_TRACE(fmt::format("{} frames, start {}, end {}", row.frames, row.start.value_or(-1), row.end.value_or(-1)));
    ConvertSettings s;
    s.start_frame = row.start;
    s.end_frame = row.end;
    auto got = frame_range(row.frames, s);
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(got.count(), row.expected.end - row.expected.start);
  }
}

TEST(OutputPath, FolderRuleAndDefaultNames) {
  AppSettings app;
  app.output_dir = "app_out";
  ConvertSettings s;
  EXPECT_EQ(output_folder(s, app), std::filesystem::path("app_out"));
  // Once the job names a folder, it wins over the application's.
  s.output_dir = "job_out";
  EXPECT_EQ(output_folder(s, app), std::filesystem::path("job_out"));

  struct Row {
    std::string_view stem;
    OutputFormat format;
    std::string_view name;
  };
  using F = OutputFormat;
  // The extension is appended, not swapped in, so the stem "a.b" keeps its dot; an empty stem
  // falls back to "output".
  const Row rows[] = {{"clip", F::Mp4, "clip.mp4"},      {"clip", F::Mpeg, "clip.mpg"},
                      {"clip", F::TiffSeq, "clip.tiff"}, {"clip", F::AviAlpha, "clip.avi"},
                      {"", F::Gif, "output.gif"},        {"a.b", F::ThreeGp, "a.b.3gp"},
                      {"clip", F::Wav, "clip.wav"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(default_output_path("F", row.stem, row.format), std::filesystem::path("F") / row.name);
  }
}

TEST(FrameQueueCapacity, AboutSixtyFourMebibytesBetweenOneAndSixteen) {
  struct Row {
    std::uint32_t w, h;
    std::size_t places;
  };
  // The rows fit 64 MiB divided by four bytes a pixel, rounded down and held to 1 to 16: 1920x1080
  // takes 8294400 bytes, so 8 fit. 4096x4096 fills it exactly, 4097x4096 would round to 0 but
  // still gets 1, and an empty frame gets 16 without a division by zero.
  const Row rows[] = {{1920, 1080, 8}, {3840, 2160, 2}, {1280, 720, 16}, {2, 2, 16},      {0, 0, 16},
                      {4096, 4096, 1}, {4097, 4096, 1}, {7680, 4320, 1}, {2048, 2048, 4}, {2560, 1440, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}x{}", row.w, row.h));
    EXPECT_EQ(frame_queue_capacity(row.w, row.h), row.places);
  }
}

}  // namespace
}  // namespace kestrel
