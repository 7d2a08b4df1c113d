// Seams in the sound track: a steady tone streamed with a fractional number of samples a frame
// plays without a dropout or a click and stays with its frames, and a loop with in and out points
// repeats exactly the samples they name.

#include "engine/pipeline/sound_track.h"
#include "support/paths.h"
#include "support/sound_movies.h"
#include "support/steady_streams.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrel {
namespace {

class SoundTrackSeams : public ::testing::Test {
 protected:
  std::vector<std::int16_t> track(const swf::Bytes& bytes) {
    const auto wav = tmp.path() / "track.wav";
    auto made = extract_sound_track(bytes, wav, AppSettings{});
    EXPECT_TRUE(made) << (made ? "" : made.error().error.display());
    if (!made) return {};
    return test::wav_channel(wav, 0);
  }
  test::TempDir tmp;
};

// The worst seam each coding may show: its own noise on a tone (measured on blocks of whole
// frames), with some room. Blocks laid at their frames' rounded times showed 0.32 to 0.46 in PCM
// and ADPCM at 4 bits and above, and 0.43 to 0.60 in Nellymoser, with up to 50 dropouts a second.
double seam_allowed(const test::SteadyStream& row) {
  if (row.format == 3) return row.bits == 8 ? 0.01 : 0.004;
  if (row.format == 1) {
    switch (row.bits) {
      case 2: return 0.13;
      case 5: return 0.075;
      default: return row.rate == 44100 ? 0.01 : 0.04;
    }
  }
  if (row.format == 11) return 0.05;      // Speex
  return row.format == 2 ? 0.004 : 0.03;  // MP3, Nellymoser
}

// A steady tone streamed in PCM, ADPCM, MP3 and Nellymoser, at rates whose frames hold a fractional
// number of samples (or whole Nellymoser units), with blocks of the samples up to each frame's
// end or the header's constant count: no dropout, no seam above the coding's own noise, and
// after 6 s the marker tone is heard at its block's frame (within the block's whole units for
// Nellymoser, whose blocks hold whole 256-sample units and so start up to one short of it).
TEST_F(SoundTrackSeams, SteadyStreamsPlayWithoutDropoutOrSeamAndInStep) {
  for (const test::SteadyStream& row : test::steady_stream_rows()) {
    SCOPED_TRACE(row.name);
    const test::SteadyMovie movie = test::steady_stream_movie(row, 6, tmp.path());
    const auto left = track(movie.movie);
    ASSERT_FALSE(left.empty());
    const test::SteadyTrack heard = test::measure_steady_track(left, movie);
    EXPECT_EQ(heard.steady.dropouts, 0u) << "the longest " << heard.steady.longest_dropout_ms << " ms";
    EXPECT_LT(heard.steady.worst_seam, seam_allowed(row));
    const bool nelly = row.format == 4 || row.format == 5 || row.format == 6;
    const bool pcm_or_adpcm = row.format == 1 || row.format == 3;
    EXPECT_LT(heard.start, pcm_or_adpcm ? 0.003 : 0.06);  // the coding's own delay
    const double unit = nelly ? 256.0 / movie.rate : row.format == 11 ? 320.0 / movie.rate : 0.0;
    EXPECT_GE(heard.marker_offset, -unit - 0.002);
    EXPECT_LE(heard.marker_offset, 0.002);
  }
}

// A loop with in and out points repeats exactly the samples they name, at every rate, the
// points given at 44.1 kHz as exact multiples and a little off them: the stretch holds a whole
// number of periods of a tone, so the looped tone is steady, and it lasts its loops exactly.
// When the points were rounded to 48 kHz frames and back, about half of these slipped by a
// sample at every seam (a step of an eighth of the tone's level).
TEST_F(SoundTrackSeams, LoopPointsRepeatExactlyTheirSamples) {
  struct Row {
    std::uint8_t rate_code;
    std::uint32_t rate;
    std::uint32_t in_offset;   // added to the in point's exact 44.1 kHz position
    std::uint32_t out_offset;  // likewise for the out point
  };
  // An offset below half a sample frame names the same frame.
  const Row rows[] = {{0, 5512, 0, 0},  {0, 5512, 3, 2},  {1, 11025, 0, 0},
                      {1, 11025, 1, 1}, {2, 22050, 0, 0}, {3, 44100, 0, 0}};
  constexpr std::uint32_t kPeriod = 50;  // samples of the tone's period, at the sound's rate
  constexpr std::uint32_t kFrom = 1237, kTo = kFrom + 40 * kPeriod;
  constexpr std::uint16_t kLoops = 12;
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} Hz, points off by {} and {}", row.rate, row.in_offset, row.out_offset));
    const double frequency = static_cast<double>(row.rate) / kPeriod;
    const auto tone = test::tone(frequency, row.rate, (kTo + 500.0) / row.rate);
    // Points per sample frame: the rates divide 44.1 kHz (5512 Hz standing for 5512.5).
    const std::uint32_t per = row.rate == 5512 ? 8 : 44100 / row.rate;
    swf::SoundInfo looped;
    looped.in_point = kFrom * per + row.in_offset;
    looped.out_point = kTo * per - 1 + row.out_offset;  // the last sample played
    looped.loop_count = kLoops;
    const auto left =
        track(test::sound_movie(60, 10 * 256, {test::pcm_sound(1, tone, row.rate_code)}, [&](std::uint32_t f) {
          return f == 0 ? std::vector<swf::Tag>{test::start_sound(1, looped)} : std::vector<swf::Tag>{};
        }));
    ASSERT_FALSE(left.empty());
    const double loops_end = kLoops * (kTo - kFrom) / static_cast<double>(row.rate);
    EXPECT_NEAR(test::loud_seconds(left, 48000), loops_end, 0.011);
    const test::SteadyMeasure m = test::measure_steady(left, 48000, 0.05, loops_end - 0.05, frequency);
    EXPECT_EQ(m.dropouts, 0u);
    EXPECT_LT(m.worst_seam, 0.004);
  }
}

}  // namespace
}  // namespace kestrel
