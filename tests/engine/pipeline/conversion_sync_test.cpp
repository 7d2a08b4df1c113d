// The sound of a conversion against its picture, through the real FFmpeg: a flash and a tone that
// start in the same frame meet in every video format with sound.

#include "engine/pipeline/output_plan.h"
#include "engine/pipeline/conversion_run.h"
#include "engine/render_engine/swf_render_engine.h"
#include "model/convert_settings.h"
#include "support/av_sync.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

class ConversionSync : public ::testing::Test {
 protected:
  void SetUp() override { app.output_dir = dir.path(); }

  Result<fs::path> convert(const std::vector<std::uint8_t>& movie, const std::string& stem,
                           const ConvertSettings& settings) {
    auto control = std::make_shared<RunControl>();
    test::ReportedJob job;
    return run_conversion(control, movie, stem, settings, app, std::nullopt, job.reporter,
                          RunServices{default_render_engine_factory(), default_frame_sink_factory()});
  }

  test::TempDir dir;
  AppSettings app;
};

// The first bright picture and the tone's start, made in the same frame, are within half an
// output frame of each other in every video format with sound, at a slow, a middling and an NTSC
// rate (which MPEG-2 carries as 30000/1001, a little faster than the movie's own).
TEST_F(ConversionSync, EveryVideoFormatWithSoundShowsItsFirstChangeWithItsSound) {
  const OutputFormat formats[] = {OutputFormat::Mp4, OutputFormat::Avi, OutputFormat::AviAlpha,
                                  OutputFormat::Mov, OutputFormat::Flv, OutputFormat::Wmv,
                                  OutputFormat::Mkv, OutputFormat::Mpeg, OutputFormat::ThreeGp};
  struct Rate {
    std::uint16_t rate_8_8;  // 29.97 is 29.96875 in the header's fixed point
    std::uint32_t flash_frame;
  };
  const Rate rates[] = {{2 * 256, 2}, {12 * 256, 12}, {7672, 30}};
  for (const Rate& rate : rates) {
    const auto movie = test::flash_and_tone_movie(rate.rate_8_8, rate.flash_frame + rate.rate_8_8 / 512 + 2,
                                                  rate.flash_frame);
    const double fps = rate.rate_8_8 / 256.0;
    for (const OutputFormat format : formats) {
      const std::string_view name = kOutputFormatNames[static_cast<std::size_t>(format)];
      SCOPED_TRACE(fmt::format("{} at {} fps", name, fps));
      ConvertSettings s;
      s.output_format = format;
      auto out = convert(movie, fmt::format("sync_{}_{}", name, rate.rate_8_8), s);
      ASSERT_TRUE(out) << out.error().display();
      const test::AvMoments m = test::flash_and_sound(*out);
      ASSERT_GE(m.flash, 0.0);
      ASSERT_GE(m.sound, 0.0);
      const double output_fps = format == OutputFormat::Mpeg ? nearest_mpeg_frame_rate(fps) : fps;
      std::cout << fmt::format("[AV] {:9} {:8.5f} fps: picture {:.4f} s, sound {:.4f} s, sound - picture {:+.1f} ms\n",
                               name, fps, m.flash, m.sound, (m.sound - m.flash) * 1000);
      EXPECT_LE(std::abs(m.sound - m.flash), 0.5 / output_fps) << "picture " << m.flash << " s, sound " << m.sound;
    }
  }
}

}  // namespace
}  // namespace kestrel
