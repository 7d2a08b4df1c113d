// The sound of a conversion against its picture, through the real FFmpeg: a blink and a tone that
// start in the same frame meet in every video format with sound, and the MP3 beside the output
// of a frame range holds that range's sound.

#include "engine/pipeline/conversion_run.h"
#include "engine/pipeline/output_plan.h"
#include "engine/render_engine/swf_render_engine.h"
#include "model/convert_settings.h"
#include "support/av_sync.h"
#include "support/paths.h"
#include "support/run_fixtures.h"
#include "support/sound_movies.h"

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
  const OutputFormat formats[] = {OutputFormat::Mp4, OutputFormat::Avi,  OutputFormat::AviAlpha,
                                  OutputFormat::Mov, OutputFormat::Flv,  OutputFormat::Wmv,
                                  OutputFormat::Mkv, OutputFormat::Mpeg, OutputFormat::ThreeGp};
  struct Rate {
    std::uint16_t rate_8_8;  // 29.97 is 29.96875 in the header's fixed point
    std::uint32_t blink_frame;
  };
  const Rate rates[] = {{2 * 256, 2}, {12 * 256, 12}, {7672, 30}};
  for (const Rate& rate : rates) {
    const auto movie =
        test::blink_and_tone_movie(rate.rate_8_8, rate.blink_frame + rate.rate_8_8 / 512 + 2, rate.blink_frame);
    const double fps = rate.rate_8_8 / 256.0;
    for (const OutputFormat format : formats) {
      const std::string_view name = kOutputFormatNames[static_cast<std::size_t>(format)];
      SCOPED_TRACE(fmt::format("{} at {} fps", name, fps));
      ConvertSettings s;
      s.output_format = format;
      auto out = convert(movie, fmt::format("sync_{}_{}", name, rate.rate_8_8), s);
      ASSERT_TRUE(out) << out.error().display();
      const test::AvMoments m = test::blink_and_sound(*out);
      ASSERT_GE(m.blink, 0.0);
      ASSERT_GE(m.sound, 0.0);
      const double output_fps = format == OutputFormat::Mpeg ? nearest_mpeg_frame_rate(fps) : fps;
      std::cout << fmt::format("[AV] {:9} {:8.5f} fps: picture {:.4f} s, sound {:.4f} s, sound - picture {:+.1f} ms\n",
                               name, fps, m.blink, m.sound, (m.sound - m.blink) * 1000);
      EXPECT_LE(std::abs(m.sound - m.blink), 0.5 / output_fps) << "picture " << m.blink << " s, sound " << m.sound;
    }
  }
}

// The MP3 beside the output of frames 10 to 25 holds those frames' sound, as the output does:
// as long as the range, with the tones started at frames 12 and 20 at 0.2 s and 1.0 s.
TEST_F(ConversionSync, TheSidecarOfARangeHoldsTheSoundOfTheRange) {
  const auto movie =
      test::sound_movie(30, 10 * 256, {test::pcm_sound(1, test::tone(440, 22050, 0.3), 2)}, [](std::uint32_t f) {
        std::vector<swf::Tag> tags;
        if (f == 12 || f == 20) tags.emplace_back(test::start_sound(1));
        return tags;
      });
  ConvertSettings s;
  s.output_format = OutputFormat::Mp4;
  s.start_frame = 10;
  s.end_frame = 25;
  s.export_audio_sidecar = true;
  auto out = convert(movie, "range", s);
  ASSERT_TRUE(out) << out.error().display();
  const fs::path sidecar = dir.path() / "range.mp3";
  ASSERT_TRUE(fs::exists(sidecar));
  for (const fs::path& file : {*out, sidecar}) {
    SCOPED_TRACE(file.filename().string());
    const auto left = test::wav_channel(test::decode_audio_to_wav(file, dir.path()));
    EXPECT_NEAR(left.size() / 48000.0, 1.5, 0.06);
    const auto heard = test::onsets(left, 48000);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_NEAR(heard[0], 0.2, 0.01);
    EXPECT_NEAR(heard[1], 1.0, 0.01);
  }
}

}  // namespace
}  // namespace kestrel
