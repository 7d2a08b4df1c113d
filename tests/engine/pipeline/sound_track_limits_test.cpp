// The sound track's cost and its play rules on hostile and large movies: what is made follows
// what is converted and what plays, at most 32 sounds sound at once, every placed clip is heard,
// loops and streams hold their time, outside failures fail the track, and a cancel stops it.

#include "base/log.h"
#include "engine/pipeline/sound_track.h"
#include "support/fake_ffmpeg.h"
#include "support/limited_child.h"
#include "support/paths.h"
#include "support/sound_movies.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

namespace kestrel {
namespace {

std::function<std::vector<swf::Tag>(std::uint32_t)> at_frame(std::uint32_t frame, std::vector<swf::Tag> tags) {
  return [=](std::uint32_t f) { return f == frame ? tags : std::vector<swf::Tag>{}; };
}

constexpr std::uint16_t kTen = 10 * 256;
constexpr std::uint16_t kOne = 256;

int peak(const std::vector<std::int16_t>& samples, std::size_t from = 0, std::size_t to = 0) {
  int out = 0;
  for (std::size_t i = from; i < (to == 0 ? samples.size() : to); ++i) out = std::max(out, std::abs(int{samples[i]}));
  return out;
}

class SoundTrackLimits : public ::testing::Test {
 protected:
  std::filesystem::path wav() const { return tmp.path() / "track.wav"; }
  // The left channel of the track of `bytes` up to `end_frame`.
  std::vector<std::int16_t> track(const swf::Bytes& bytes, std::optional<std::uint32_t> end_frame = std::nullopt,
                                  const AppSettings& settings = {}) {
    auto made = extract_sound_track(bytes, wav(), settings, nullptr, end_frame);
    EXPECT_TRUE(made) << (made ? "" : made.error().error.display());
    if (!made) return {};
    return test::wav_channel(wav(), 0);
  }
  // Builds the track of `bytes` in a child whose address space may grow `room` bytes beyond this
  // process's; the child exits 0 once the track is made.
  test::ChildOutcome track_within(const swf::Bytes& bytes, std::uint64_t room) const {
    return test::run_in_limited_child(test::address_space_in_use() + room, [&](const auto& send) {
      auto made = extract_sound_track(bytes, wav(), AppSettings{});
      send(made ? "made" : made.error().error.display());
      return made ? 0 : 1;
    });
  }
  test::TempDir tmp;
};

// One sound far longer than the movie (hours of it, at a low rate or bit rate) in a one-second
// movie: the track decodes about the second that plays, so it is made in far less memory than
// the sound would take decoded (over a gigabyte each at 48 kHz stereo).
TEST_F(SoundTrackLimits, ALongSoundInAShortMovieCostsTheTrack) {
  if (!test::address_space_limits_work()) GTEST_SKIP() << "address-space limits do not apply under ASan";
  constexpr std::size_t kBytes = 16u * 1024 * 1024;
  // 8-bit PCM at 5.5 kHz: 50 minutes of a square-ish tone.
  swf::DefineSound pcm8;
  pcm8.id = 1;
  pcm8.format = 3;
  pcm8.rate = 0;
  pcm8.size = 0;
  pcm8.data.resize(kBytes);
  for (std::size_t i = 0; i < kBytes; ++i) pcm8.data[i] = (i / 6) % 2 ? 200 : 56;
  pcm8.sample_count = kBytes;
  // ADPCM at 5.5 kHz with 2-bit codes: the same bytes read as codes, over three hours.
  swf::DefineSound adpcm = pcm8;
  adpcm.id = 2;
  adpcm.format = 1;
  adpcm.size = 1;
  adpcm.data[0] = 0x00;  // code size 2
  adpcm.sample_count = 0;
  // MP3 at 8 kbit/s: one second's frames repeated into hours.
  const auto second = test::ffmpeg_encode_tone(440, 8000, 1.0, "libmp3lame", "mp3", tmp.path());
  const auto mp3 = test::mp3_sound(3, 0, second, kBytes / second.size() + 1);
  for (const auto& [name, sound] : {std::pair{"8-bit PCM", pcm8}, std::pair{"ADPCM", adpcm}, std::pair{"MP3", mp3}}) {
    SCOPED_TRACE(name);
    const auto bytes = test::sound_movie(10, kTen, {sound}, at_frame(0, {test::start_sound(sound.id)}));
    const auto outcome = track_within(bytes, 512ull * 1024 * 1024);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
    const auto left = test::wav_channel(wav(), 0);
    EXPECT_EQ(left.size(), 48000u);
    EXPECT_GT(test::loud_seconds(left, 48000), 0.8);  // the repeated MP3 seconds have their encoder's gaps
  }
}

// The track runs to the end of the range converted: a ten-frame range of a long movie makes a
// few seconds, and a 65 535-frame movie (whose whole track at 1 fps is far beyond a WAV file)
// makes any range whose track fits one.
TEST_F(SoundTrackLimits, TheTrackEndsWithTheRange) {
  const auto looped = [] {
    swf::SoundInfo i;
    i.loop_count = 65535;
    return i;
  }();
  const auto tone = test::pcm_sound(1, test::tone(440, 22050, 1.0), 2);
  struct Case {
    const char* name;
    std::uint32_t frames;
    std::uint32_t end;
  };
  for (const Case& row : {Case{"ten frames of 5 000 at 1 fps", 5000, 10}, Case{"65 535 frames at 1 fps", 65535, 300}}) {
    SCOPED_TRACE(row.name);
    const auto left =
        track(test::sound_movie(row.frames, kOne, {tone}, at_frame(0, {test::start_sound(1, looped)})), row.end);
    EXPECT_EQ(left.size(), row.end * 48000u);
    EXPECT_NEAR(test::loud_seconds(left, 48000), row.end, 0.05);
  }
  auto whole = extract_sound_track(test::sound_movie(65535, kOne, {tone}, at_frame(0, {test::start_sound(1, looped)})),
                                   wav(), AppSettings{});
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().error, AppError::audio("Audio too long for a WAV file"));
}

// At most 32 sounds play at once; the starts beyond are dropped and counted in one warning.
TEST_F(SoundTrackLimits, AtMost32SoundsAtOnce) {
  // A steady level of 100 for a second: the track's level counts the plays that sound.
  const auto level = test::pcm_sound(1, std::vector<std::int16_t>(44100, 100), 3);
  // 2 000 starts in one frame: on the root timeline, or by a clip placed at 2 000 depths.
  swf::DefineSprite clip;
  clip.id = 20;
  clip.frame_count = 1;
  clip.tags = {test::start_sound(1), swf::ShowFrame{}};
  std::vector<swf::Tag> places;
  for (std::uint16_t d = 1; d <= 2000; ++d) places.push_back(test::place(20, d));
  for (const auto& [name, first_frame] :
       {std::pair{"the root", std::vector<swf::Tag>(2000, test::start_sound(1))}, std::pair{"a clip", places}}) {
    SCOPED_TRACE(name);
    log::Capture logs;
    const auto left = track(test::sound_movie(20, kTen, {level, clip}, at_frame(0, first_frame)));
    ASSERT_EQ(left.size(), 96000u);
    EXPECT_NEAR(left[24000], 32 * 100, 40);
    EXPECT_EQ(logs.count(log::Level::Warn, "[Audio] 1968 sound starts dropped: 32 sounds were already playing"), 1u);
    EXPECT_EQ(logs.count(log::Level::Warn, "sound starts dropped"), 1u);
  }
  // Once they end, new starts are heard again.
  const auto later = track(test::sound_movie(30, kTen, {level}, [](std::uint32_t f) {
    return f == 0    ? std::vector<swf::Tag>(40, test::start_sound(1))
           : f == 15 ? std::vector<swf::Tag>{test::start_sound(1)}
                     : std::vector<swf::Tag>{};
  }));
  EXPECT_NEAR(later[24000], 3200, 40);
  EXPECT_NEAR(later[48000 + 36000], 100, 5);
}

// A sound whose tag tells no length (an MP3 without a sample count) is decoded to learn it, so
// no-multiple and the channel count see it end when its samples do.
TEST_F(SoundTrackLimits, ASoundWithoutALengthEndsWithItsSamples) {
  const auto frames = test::ffmpeg_encode_tone(440, 22050, 0.3, "libmp3lame", "mp3", tmp.path());
  const auto mp3 = test::mp3_sound(4, 2, frames);
  swf::SoundInfo once;
  once.sync_no_multiple = true;
  const auto left = track(test::sound_movie(20, kTen, {mp3}, [&](std::uint32_t f) {
    return f % 5 == 0 ? std::vector<swf::Tag>{test::start_sound(4, once)} : std::vector<swf::Tag>{};
  }));
  const auto got = test::onsets(left, 48000);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], 0.5 * i, 0.1);
}

// A clip of ten frames streaming a 440 Hz tone, one block a frame at 10 frames per second, at
// a fifth of full scale (so four instances add up without clipping).
swf::DefineSprite stream_clip(std::uint16_t id) {
  auto tone = test::tone(440, 22050, 1.0);
  for (auto& s : tone) s = static_cast<std::int16_t>(s * 2 / 5);
  swf::DefineSprite clip;
  clip.id = id;
  clip.frame_count = 10;
  clip.tags.push_back(test::pcm_stream_head(2, false, 2205));
  for (std::size_t f = 0; f < 10; ++f) {
    clip.tags.push_back(test::pcm_block({tone.begin() + f * 2205, tone.begin() + (f + 1) * 2205}));
    clip.tags.push_back(swf::ShowFrame{});
  }
  return clip;
}

// Sounds whose tag gives no sample count, all started at once and far more than can play: a start
// dropped at the 32-sound limit decodes nothing, and a length learnt from the data keeps none of
// its samples, so the track is made in about its own memory (learning each length by decoding
// the sound whole, and keeping it, took 700 MB for the MP3 row). The lengths learnt still end
// the plays where the sounds do.
TEST_F(SoundTrackLimits, SoundsWithoutACountCostWhatPlays) {
  if (!test::address_space_limits_work()) GTEST_SKIP() << "address-space limits do not apply under ASan";
  const auto second = test::ffmpeg_encode("sine=frequency=440:sample_rate=44100:duration=1,pan=stereo|c0=c0|c1=c0",
                                          "libmp3lame", "mp3", tmp.path(), "second.mp3", {"-b:a", "32k"});
  struct Row {
    const char* name;
    swf::DefineSound sound;  // one of them; the rest are copies under other ids
    std::uint16_t count;
    double seconds;
  };
  auto mp3 = test::mp3_sound(1, 3, second, 10);
  mp3.type = 1;
  const std::vector<Row> rows = {
      {"200 MP3 sounds of 10 s, 44.1 kHz stereo", mp3, 200, 10.0},
      {"600 Speex sounds of 20 s", test::speex_sound(1, test::tone(440, 16000, 20.0), 0, 0), 600, 20.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto frames = static_cast<std::uint32_t>(row.seconds * 10) + 20;
    const auto limit = test::address_space_in_use() + 512ull * 1024 * 1024;
    // The movie (tens of MB) is made in the child, so the test program's own memory stays as it was.
    const auto outcome = test::run_in_limited_child(limit, [&](const auto& send) {
      std::vector<swf::Tag> sounds, starts;
      for (std::uint16_t id = 1; id <= row.count; ++id) {
        swf::DefineSound s = row.sound;
        s.id = id;
        sounds.push_back(std::move(s));
        starts.push_back(test::start_sound(id));
      }
      const auto bytes = test::sound_movie(frames, kTen, sounds, at_frame(0, starts));
      sounds.clear();
      log::Capture logs;
      auto made = extract_sound_track(bytes, wav(), AppSettings{});
      send(made ? fmt::format("{} dropped warnings",
                              logs.count(log::Level::Warn, fmt::format("[Audio] {} sound starts dropped: 32 sounds "
                                                                       "were already playing",
                                                                       row.count - 32)))
                : made.error().error.display());
      return made ? 0 : 1;
    });
    ASSERT_EQ(outcome.exit_code, 0) << outcome.message;
    EXPECT_EQ(outcome.message, "1 dropped warnings\n");
    const auto left = test::wav_channel(wav(), 0);
    EXPECT_EQ(left.size(), frames * 4800u);
    // Each repeated MP3 second holds its encoder's delay and padding, some 0.02 s.
    EXPECT_NEAR(test::loud_seconds(left, 48000), row.seconds, 0.3);
  }
}

// Each placed instance of a clip plays the sounds of the frames it shows, its stream too as a
// stream of its own: two at once are heard twice as loud, however deep they are placed.
TEST_F(SoundTrackLimits, EveryPlacedClipIsHeard) {
  const auto beep = test::pcm_sound(1, test::tone(440, 22050, 0.3), 2);
  swf::DefineSprite clip;  // starts the beep
  clip.id = 20;
  clip.tags = {test::start_sound(1), swf::ShowFrame{}};
  clip.frame_count = 1;
  swf::DefineSprite holder;  // places the stream clip twice
  holder.id = 31;
  holder.frame_count = 1;
  holder.tags = {test::place(30, 1), test::place(30, 2), swf::ShowFrame{}};
  // The same stream coded as Nellymoser, which FFmpeg decodes: eight 256-sample packets a block.
  const test::FlvSound nelly = test::ffmpeg_flv_sound(test::sine_source(440, 22050, 1.0), "nellymoser", tmp.path());
  swf::DefineSprite nelly_clip;
  nelly_clip.id = 32;
  nelly_clip.tags.push_back(test::pcm_stream_head(2, false, 2048, 6));
  for (std::size_t p = 0; p + 8 <= nelly.packets.size(); p += 8) {
    swf::SoundStreamBlock block;
    for (std::size_t i = p; i < p + 8; ++i)
      block.data.insert(block.data.end(), nelly.packets[i].begin(), nelly.packets[i].end());
    nelly_clip.tags.push_back(std::move(block));
    nelly_clip.tags.push_back(swf::ShowFrame{});
    ++nelly_clip.frame_count;
  }
  const std::vector<swf::Tag> definitions = {beep, clip, stream_clip(30), holder, nelly_clip};
  const auto placing = [](std::map<std::uint32_t, std::vector<swf::Tag>> tags) {
    return [=](std::uint32_t f) { return tags.contains(f) ? tags.at(f) : std::vector<swf::Tag>{}; };
  };
  struct Case {
    const char* name;
    std::uint16_t id;  // of the clip placed at depth 1 alone, the level of one instance
    std::map<std::uint32_t, std::vector<swf::Tag>> frames;
    std::vector<double> onsets;
    double level;  // of one instance
  };
  const std::vector<Case> cases = {
      {"sound placed at frames 12, 36 and 60",
       20,
       {{12, {test::place(20, 1)}},
        {13, {test::remove(1)}},
        {36, {test::place(20, 1)}},
        {37, {test::remove(1)}},
        {60, {test::place(20, 1)}}},
       {1.2, 3.6, 6.0},
       1.0},
      {"sound, two instances at once", 20, {{5, {test::place(20, 1), test::place(20, 2)}}}, {0.5}, 2.0},
      {"stream, two instances at once", 30, {{0, {test::place(30, 1), test::place(30, 2)}}}, {0.0}, 2.0},
      {"stream, a clip holding two placed twice", 30, {{0, {test::place(31, 1), test::place(31, 2)}}}, {0.0}, 4.0},
      {"Nellymoser stream, two instances at once", 32, {{0, {test::place(32, 1), test::place(32, 2)}}}, {0.0}, 2.0},
      {"stream placed, removed and placed again",
       30,
       {{0, {test::place(30, 1)}}, {3, {test::remove(1)}}, {5, {test::place(30, 1)}}},
       {0.0, 0.5},
       1.0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const int single = peak(track(test::sound_movie(70, kTen, definitions, placing({{0, {test::place(row.id, 1)}}}))));
    const auto left = track(test::sound_movie(70, kTen, definitions, placing(row.frames)));
    const auto got = test::onsets(left, 48000);
    ASSERT_EQ(got.size(), row.onsets.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], row.onsets[i], 0.1);
    EXPECT_NEAR(peak(left), single * row.level, single * 0.05);
  }
}

// A clip whose stream is placed at thousands of depths costs what its streams play, not its
// instances times its frames: here one block at the end of a long clip, at 3 000 depths.
// Streams beyond the decoded-sound budget (here each of them alone) are left out, named in one
// warning.
TEST_F(SoundTrackLimits, AClipStreamAtThousandsOfDepthsCostsWhatPlays) {
  if (!test::address_space_limits_work()) GTEST_SKIP() << "address-space limits do not apply under ASan";
  const auto clip_movie = [](std::uint16_t frames, std::uint16_t depths, bool stereo, std::vector<std::uint16_t> at) {
    swf::DefineSprite clip;
    clip.id = 1;
    clip.frame_count = frames;
    clip.tags.push_back(test::pcm_stream_head(0, stereo, 1));
    for (std::uint16_t f = 0; f < frames; ++f) {
      if (std::ranges::find(at, f) != at.end())
        clip.tags.push_back(test::pcm_block(std::vector<std::int16_t>(2, 12000)));
      clip.tags.push_back(swf::ShowFrame{});
    }
    test::SwfBuilder b;
    b.frame_rate(24 * 256).add(clip);
    for (std::uint16_t d = 1; d <= depths; ++d) b.add(test::place(1, d));
    for (std::uint16_t f = 0; f < frames; ++f) b.show_frame();
    return b.end().fws();
  };
  const auto outcome = track_within(clip_movie(3000, 3000, false, {2999}), 192ull * 1024 * 1024);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.message;
  const auto left = test::wav_channel(wav(), 0);
  const auto got = test::onsets(left, 48000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0], 2999 / 24.0, 0.01);

  // Two stereo blocks 18 minutes apart: each instance's stream would hold more than the budget.
  log::Capture logs;
  auto beyond = extract_sound_track(clip_movie(26000, 3, true, {0, 25999}), wav(), AppSettings{});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().error, AppError::audio("No audio data found in SWF"));
  EXPECT_EQ(logs.count(log::Level::Warn,
                       "[Audio] Left out of the sound track, beyond its 384 MiB of decoded sound: "
                       "the sound stream of sprite 1 (3 instances)"),
            1u);
  EXPECT_EQ(logs.count(log::Level::Warn, "Left out of the sound track"), 1u);
}

// A looped sound repeats its own samples and is resampled once: the seam is as smooth as the
// tone, and the loops last exactly their samples.
TEST_F(SoundTrackLimits, LoopsHaveNoSeam) {
  // 441 Hz at 22 050 Hz: 50 samples a period, 44 periods.
  const auto tone = test::tone(441, 22050, 2200 / 22050.0);
  ASSERT_EQ(tone.size(), 2200u);
  swf::SoundInfo looped;
  looped.loop_count = 10;
  const auto left =
      track(test::sound_movie(20, kTen, {test::pcm_sound(1, tone, 2)}, at_frame(0, {test::start_sound(1, looped)})));
  // The loops' end: ten times 2200 samples at 22 050 Hz.
  const double end = 10 * 2200 / 22050.0;
  EXPECT_NEAR(test::loud_seconds(left, 48000), end, 0.011);
  // The largest change of slope, away from the sound's own start and end, is the tone's.
  const double amplitude = peak(left);
  const double tone_curve = amplitude * std::pow(2 * M_PI * 441 / 48000, 2);
  double worst = 0;
  for (std::size_t i = 2400; i + 2400 < static_cast<std::size_t>(end * 48000); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(left[i + 1]) - 2.0 * left[i] + left[i - 1]));
  }
  EXPECT_LT(worst, 1.5 * tone_curve + 4);
}

// Each stream block starts at its own frame's time, whatever its sample count: after two
// minutes of blocks short of their frame (or beyond it) a burst in the last block is heard at
// its frame.
TEST_F(SoundTrackLimits, StreamsHoldToTheirFrames) {
  constexpr std::uint32_t kFrames = 1200;  // two minutes at 10 fps
  const auto burst = test::tone(440, 44100, 0.1);
  for (int error : {-1, -10, 7}) {
    SCOPED_TRACE(error);
    const std::size_t block = 4410 + error;
    const auto bytes = test::sound_movie(kFrames + 10, kTen, {}, [&](std::uint32_t f) {
      std::vector<swf::Tag> tags;
      if (f == 0) tags.push_back(test::pcm_stream_head(3, false, 4410));
      if (f < kFrames) {
        tags.push_back(test::pcm_block(f == kFrames - 1
                                           ? std::vector<std::int16_t>(burst.begin(), burst.begin() + block)
                                           : std::vector<std::int16_t>(block, 0)));
      }
      return tags;
    });
    const auto left = track(bytes);
    const auto got = test::onsets(left, 48000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NEAR(got[0], (kFrames - 1) / 10.0, 0.002);
  }
}

// A sound lost to something outside the movie (its decoder killed) fails the track even though
// another sound was heard; a sound whose data the decoder refuses is only left out.
TEST_F(SoundTrackLimits, OutsideFailuresFailTheTrack) {
  const auto beep = test::pcm_sound(1, test::tone(440, 22050, 0.3), 2);
  swf::DefineSound nelly;
  nelly.id = 2;
  nelly.format = 6;
  nelly.rate = 2;
  nelly.size = 1;
  nelly.sample_count = 256;
  nelly.data.assign(64, 0);
  const auto bytes =
      test::sound_movie(20, kTen, {beep, nelly}, at_frame(2, {test::start_sound(1), test::start_sound(2)}));
  std::filesystem::create_directories(tmp.path() / "killed");
  test::FakeFfmpeg killed(tmp.path() / "killed");
  killed.otherwise({.kill_signal = 9});
  std::filesystem::create_directories(tmp.path() / "refusing");
  test::FakeFfmpeg refusing(tmp.path() / "refusing");
  refusing.otherwise({.stderr_text = "Invalid data found when processing input", .exit_code = 1});
  struct Case {
    const char* name;
    std::filesystem::path ffmpeg;
    std::optional<std::string> cause;  // none: the track is made without the sound
  };
  const std::vector<Case> cases = {
      {"the decoder is killed", killed.path(), "Sound 2: ffmpeg could not decode it"},
      {"the data is refused", refusing.path(), std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    AppSettings settings;
    settings.ffmpeg_path = row.ffmpeg.string();
    log::Capture logs;
    auto made = extract_sound_track(bytes, wav(), settings);
    EXPECT_EQ(
        logs.count(log::Level::Warn, "[Audio] Sound 2 (Nellymoser) cannot be decoded: ffmpeg could not decode it"), 1u);
    if (!row.cause) {
      ASSERT_TRUE(made) << made.error().error.display();
      EXPECT_EQ(test::onsets(test::wav_channel(wav(), 0), 48000).size(), 1u);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().cause, SoundFailure::System);
    EXPECT_TRUE(made.error().error.message().starts_with(*row.cause)) << made.error().error.message();
  }
}

// A cancel while the track is mixed ends the work: the call answers the stop, and nothing of it
// goes on.
TEST_F(SoundTrackLimits, ACancelStopsTheMixing) {
  // Ten minutes of 32 looped tones.
  swf::SoundInfo looped;
  looped.loop_count = 65535;
  std::vector<swf::Tag> definitions;
  std::vector<swf::Tag> starts;
  for (std::uint16_t id = 1; id <= 32; ++id) {
    definitions.push_back(test::pcm_sound(id, test::tone(200 + 10 * id, 22050, 0.5), 2));
    starts.push_back(test::start_sound(id, looped));
  }
  const auto bytes = test::sound_movie(6000, kTen, definitions, at_frame(0, starts));
  std::atomic<bool> stop{false};
  std::optional<std::expected<void, SoundError>> made;
  std::thread worker([&] { made = extract_sound_track(bytes, wav(), AppSettings{}, &stop); });
  // Mixing has begun once the WAV has data beyond its header.
  while (!made && !(std::filesystem::exists(wav()) && std::filesystem::file_size(wav()) > 48000 * 4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  worker.join();
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE(*made) << "the track was finished before the cancel";
  EXPECT_EQ(made->error().error, AppError::audio("Sound track stopped"));
}

}  // namespace
}  // namespace kestrel
