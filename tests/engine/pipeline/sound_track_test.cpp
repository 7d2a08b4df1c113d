// The sound track built from the timeline: where each sound is heard, measured on the WAV the
// track is written to and on the outputs the real FFmpeg makes of it.

#include "engine/pipeline/sound_track.h"

#include "base/file_bytes.h"
#include "base/log.h"
#include "engine/pipeline/conversion_run.h"
#include "engine/pipeline/render_thread.h"
#include "engine/render_engine/swf_render_engine.h"
#include "support/paths.h"
#include "support/run_fixtures.h"
#include "support/sound_movies.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kestrel {
namespace {

using test::SwfBuilder;

constexpr std::uint16_t kTen = 10 * 256;  // 10 frames per second, 8.8 fixed point

// A 440 Hz tone of 0.3 s (22 kHz mono) as sound 1, a 2 s one as sound 3.
swf::DefineSound beep() { return test::pcm_sound(1, test::tone(440, 22050, 0.3), 2); }
swf::DefineSound long_tone() { return test::pcm_sound(3, test::tone(440, 22050, 2.0), 2); }

// A movie of `frames` frames at 10 per second with these sounds defined up front; `frame_tags`
// gives the tags of each frame that has any.
swf::Bytes movie(std::uint16_t frames, const std::vector<swf::Tag>& definitions,
                 const std::function<std::vector<swf::Tag>(std::uint16_t)>& frame_tags) {
  return test::sound_movie(frames, kTen, definitions,
                           [&](std::uint32_t f) { return frame_tags(static_cast<std::uint16_t>(f)); });
}

swf::SoundInfo info(std::function<void(swf::SoundInfo&)> set) {
  swf::SoundInfo i;
  set(i);
  return i;
}

// Each frame's block of a 44 kHz mono 440 Hz stream at 10 frames per second.
swf::SoundStreamBlock stream_block(std::uint16_t frame) {
  const auto samples = test::tone(440, 44100, 0.1 * (frame + 1));
  return test::pcm_block(std::vector<std::int16_t>(samples.end() - 4410, samples.end()));
}

void expect_times(const std::vector<double>& got, const std::vector<double>& expected, double within) {
  ASSERT_EQ(got.size(), expected.size()) << fmt::format("{}", fmt::join(got, ", "));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], within) << i;
}

class SoundTrack : public ::testing::Test {
 protected:
  // The track of `bytes`, its left channel.
  std::vector<std::int16_t> track(const swf::Bytes& bytes) {
    auto made = extract_sound_track(bytes, wav(), AppSettings{});
    EXPECT_TRUE(made) << (made ? "" : made.error().error.display());
    if (!made) return {};
    EXPECT_EQ(test::wav_layout(wav()), (std::pair<std::uint32_t, std::uint16_t>{48000, 2}));
    return test::wav_channel(wav(), 0);
  }
  std::filesystem::path wav() const { return tmp.path() / "track.wav"; }

  // A movie and what its track holds: where its sounds begin (within a frame at 10 per second)
  // and how long something is heard; none heard means the movie has no sound to give.
  struct Heard {
    const char* name;
    swf::Bytes movie;
    std::vector<double> onsets;
    double loud;
  };
  void expect_heard(const std::vector<Heard>& cases) {
    for (const Heard& row : cases) {
      SCOPED_TRACE(row.name);
      if (row.onsets.empty()) {
        auto made = extract_sound_track(row.movie, wav(), AppSettings{});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().error, AppError::audio("No audio data found in SWF"));
        EXPECT_EQ(made.error().cause, SoundFailure::NoUsableSound);
        continue;
      }
      const auto left = track(row.movie);
      expect_times(test::onsets(left, 48000), row.onsets, 1.0 / 10);
      EXPECT_NEAR(test::loud_seconds(left, 48000), row.loud, 0.03);
      EXPECT_NEAR(test::dominant_frequency(left, 48000), 440.0, 2.0);
    }
  }

  test::TempDir tmp;
};

TEST_F(SoundTrack, EventSoundsPlayWhereTheTimelineStartsThem) {
  const auto starts_at = [](std::vector<std::uint16_t> frames, std::uint16_t id = 1, swf::SoundInfo i = {}) {
    return [=](std::uint16_t f) {
      std::vector<swf::Tag> tags;
      if (std::ranges::find(frames, f) != frames.end()) tags.push_back(test::start_sound(id, i));
      return tags;
    };
  };
  expect_heard({
      {"started at frame 15", movie(30, {beep()}, starts_at({15})), {1.5}, 0.3},
      {"started five times", movie(100, {beep()}, starts_at({10, 30, 50, 70, 90})), {1, 3, 5, 7, 9}, 1.5},
      {"two sounds, each heard",
       movie(40, {beep(), long_tone()},
             [](std::uint16_t f) {
               std::vector<swf::Tag> tags;
               if (f == 5) tags.push_back(test::start_sound(1));
               if (f == 20) tags.push_back(test::start_sound(3));
               return tags;
             }),
       {0.5, 2.0},
       2.3},
      {"a sound never started is not heard", movie(40, {long_tone(), beep()}, starts_at({20})), {2.0}, 0.3},
      {"loops 3 plays three times",
       movie(30, {beep()}, starts_at({0}, 1, info([](auto& i) { i.loop_count = 3; }))),
       {0.0},
       0.9},
      {"stop ends the sound",
       movie(40, {long_tone()},
             [](std::uint16_t f) {
               std::vector<swf::Tag> tags;
               if (f == 2) tags.push_back(test::start_sound(3));
               if (f == 7) tags.push_back(test::start_sound(3, info([](auto& i) { i.sync_stop = true; })));
               return tags;
             }),
       {0.2},
       0.5},
      {"no-multiple waits for the sound to end",
       movie(30, {beep()}, starts_at({0, 1, 5}, 1, info([](auto& i) { i.sync_no_multiple = true; }))),
       {0.0, 0.5},
       0.6},
      {"in and out points (44.1 kHz samples) cut the sound",
       movie(30, {long_tone()}, starts_at({10}, 3, info([](auto& i) {
                                            i.in_point = 44100;
                                            i.out_point = 44100 + 22050 - 1;
                                          }))),
       {1.0},
       0.5},
      {"the last frame ends a sound still playing", movie(12, {long_tone()}, starts_at({10}, 3)), {1.0}, 0.2},
  });
}

TEST_F(SoundTrack, TheTrackLastsTheTimeline) {
  const auto left = track(movie(25, {beep()}, [](std::uint16_t f) {
    return f == 0 ? std::vector<swf::Tag>{test::start_sound(1)} : std::vector<swf::Tag>{};
  }));
  EXPECT_EQ(left.size(), 25u * 4800u);
}

TEST_F(SoundTrack, EnvelopeSetsEachChannelsLevel) {
  // Left silent, right at full level.
  const auto bytes = movie(10, {beep()}, [](std::uint16_t f) {
    std::vector<swf::Tag> tags;
    if (f == 0) tags.push_back(test::start_sound(1, info([](auto& i) { i.envelope = {{0, 0, 32768}}; })));
    return tags;
  });
  track(bytes);
  EXPECT_TRUE(test::onsets(test::wav_channel(wav(), 0), 48000).empty());
  EXPECT_EQ(test::onsets(test::wav_channel(wav(), 1), 48000).size(), 1u);
}

TEST_F(SoundTrack, StreamBlocksPlayOnTheirFrames) {
  const auto head = test::pcm_stream_head(3, false, 4410);
  const auto blocks_on = [&](std::function<bool(std::uint16_t)> has_block) {
    return [=](std::uint16_t f) {
      std::vector<swf::Tag> tags;
      if (f == 0) tags.push_back(head);
      if (has_block(f)) tags.push_back(stream_block(f));
      return tags;
    };
  };
  expect_heard({
      {"a stream from frame 10", movie(30, {}, blocks_on([](auto f) { return f >= 10; })), {1.0}, 2.0},
      {"twenty frames without blocks stay a gap",
       movie(50, {}, blocks_on([](auto f) { return f < 10 || f >= 30; })),
       {0.0, 3.0},
       3.0},
  });
}

// A sprite's sound plays when the engine first shows its frame: a sprite's frame follows the root
// frame number, so one placed at root frame 5 shows its frame 5 first and its frames 0 to 4 never.
TEST_F(SoundTrack, SoundsInsideASpritePlayWhenItsFrameIsShown) {
  swf::DefineSprite streaming;
  streaming.id = 20;
  streaming.tags.push_back(test::pcm_stream_head(3, false, 4410));
  for (std::uint16_t f = 0; f < 20; ++f) {
    streaming.tags.push_back(stream_block(f));
    streaming.tags.push_back(swf::ShowFrame{});
  }
  streaming.frame_count = 20;
  swf::DefineSprite starting;
  starting.id = 21;
  for (std::uint16_t f = 0; f < 12; ++f) {
    if (f == 8) starting.tags.push_back(test::start_sound(1));
    starting.tags.push_back(swf::ShowFrame{});
  }
  starting.frame_count = 12;
  // A sprite holding the starting one: nesting is followed as the picture follows it.
  swf::DefineSprite holder;
  holder.id = 22;
  holder.tags = {test::place(21, 1), swf::ShowFrame{}};
  holder.frame_count = 1;
  const auto placed_at = [](std::uint16_t character, std::uint16_t frame) {
    return [=](std::uint16_t f) {
      return f == frame ? std::vector<swf::Tag>{test::place(character, 1)} : std::vector<swf::Tag>{};
    };
  };
  expect_heard({
      {"a stream in a sprite placed at frame 0", movie(30, {streaming}, placed_at(20, 0)), {0.0}, 2.0},
      {"placed at frame 5, the stream is heard from its frame 5", movie(30, {streaming}, placed_at(20, 5)), {0.5}, 1.5},
      {"an event sound in a nested sprite", movie(20, {beep(), starting, holder}, placed_at(22, 2)), {0.8}, 0.3},
      {"a sprite never placed is not heard, so nothing is",
       movie(20, {beep(), starting}, [](std::uint16_t) { return std::vector<swf::Tag>{}; }),
       {},
       0},
  });
}

// A short stereo click on top of a mono music stream: both are heard, mixed.
TEST_F(SoundTrack, MonoStreamAndStereoClickAreMixed) {
  const auto click = test::pcm_sound(2, test::tone(2000, 44100, 0.05, true), 3, true);
  const auto bytes = movie(30, {click}, [](std::uint16_t f) {
    std::vector<swf::Tag> tags;
    if (f == 0) tags.push_back(test::pcm_stream_head(3, false, 4410));
    tags.push_back(stream_block(f));
    if (f == 10) tags.push_back(test::start_sound(2));
    return tags;
  });
  const auto left = track(bytes);
  const auto right = test::wav_channel(wav(), 1);
  EXPECT_NEAR(test::loud_seconds(left, 48000), 3.0, 0.02);
  EXPECT_EQ(left, right);
  // The stream's tone before and after the click, and the click's sum above it.
  EXPECT_NEAR(test::dominant_frequency(left, 48000, 0, 48000), 440.0, 2.0);
  EXPECT_NEAR(test::dominant_frequency(left, 48000, 60000, 144000), 440.0, 2.0);
  const auto loudest = [&](std::size_t from, std::size_t to) {
    int peak = 0;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(int{left[i]}));
    return peak;
  };
  EXPECT_LT(loudest(0, 48000), 16500);
  EXPECT_GT(loudest(48000, 48000 + 2400), 20000);
}

// Sounds that overlap sum without wrapping: at full scale they saturate.
TEST_F(SoundTrack, LoudMixesSaturate) {
  std::vector<std::int16_t> full(22050, 30000);
  const auto loud = test::pcm_sound(1, full, 2);
  const auto left = track(movie(10, {loud}, [](std::uint16_t f) {
    return f == 0 ? std::vector<swf::Tag>{test::start_sound(1), test::start_sound(1)} : std::vector<swf::Tag>{};
  }));
  ASSERT_GT(left.size(), 24000u);
  EXPECT_EQ(left[24000], 32767);
}

TEST_F(SoundTrack, UndecodableSoundsAreNamedAndTheRestIsMade) {
  swf::DefineSound odd = beep();
  odd.id = 7;
  odd.format = 15;  // no such format
  log::Capture logs;
  const auto left = track(movie(20, {odd, beep()}, [](std::uint16_t f) {
    return f == 2 ? std::vector<swf::Tag>{test::start_sound(7), test::start_sound(1)} : std::vector<swf::Tag>{};
  }));
  EXPECT_EQ(logs.count(log::Level::Warn, "[Audio] Sound 7 (format 15) cannot be decoded: no decoder for this format"),
            1u);
  expect_times(test::onsets(left, 48000), {0.2}, 0.1);

  auto only_odd =
      extract_sound_track(movie(20, {odd},
                                [](std::uint16_t f) {
                                  return f == 2 ? std::vector<swf::Tag>{test::start_sound(7)} : std::vector<swf::Tag>{};
                                }),
                          wav(), AppSettings{});
  ASSERT_FALSE(only_odd);
  EXPECT_EQ(only_odd.error().error, AppError::audio("No audio data found in SWF"));
}

TEST_F(SoundTrack, MoviesWithoutAudibleSound) {
  const std::string not_swf = "not a movie";
  struct Case {
    const char* name;
    swf::Bytes movie;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no sound at all", SwfBuilder().show_frame().end().fws(), "No audio data found in SWF"},
      {"a stream header without blocks",
       movie(5, {},
             [](std::uint16_t f) {
               return f == 0 ? std::vector<swf::Tag>{test::pcm_stream_head(3, true, 10)} : std::vector<swf::Tag>{};
             }),
       "No audio data found in SWF"},
      {"not a movie", swf::Bytes(not_swf.begin(), not_swf.end()), "Failed to decompress SWF: "},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto made = extract_sound_track(row.movie, wav(), AppSettings{});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().error.message().starts_with(row.error)) << made.error().error.message();
    EXPECT_EQ(made.error().cause, SoundFailure::NoUsableSound);
  }
}

// A stream whose blocks each hold less than one sample frame plays nothing: the movie has no
// sound to give, on the root timeline or in a clip, and its WAV export fails as a silent movie's
// does instead of writing a silent file.
TEST_F(SoundTrack, AStreamWithNoWholeSampleIsNoSound) {
  struct Case {
    const char* name;
    swf::SoundStreamHead head;
    std::size_t block_bytes;
  };
  const std::vector<Case> cases = {
      {"16-bit stereo PCM, 3-byte blocks", test::pcm_stream_head(2, true, 220), 3},
      {"16-bit mono PCM, 1-byte blocks", test::pcm_stream_head(2, false, 220), 1},
      {"ADPCM, 1-byte blocks", test::pcm_stream_head(2, false, 220, 1), 1},
      {"Nellymoser, 63-byte blocks", test::pcm_stream_head(2, false, 220, 6), 63},
  };
  for (const Case& row : cases) {
    const auto blocks = [&](std::vector<swf::Tag> tags, std::uint16_t frames) {
      for (std::uint16_t f = 0; f < frames; ++f) {
        tags.push_back(swf::SoundStreamBlock{.data = swf::Bytes(row.block_bytes, 0x55)});
        tags.push_back(swf::ShowFrame{});
      }
      return tags;
    };
    swf::DefineSprite clip;
    clip.id = 20;
    clip.frame_count = 10;
    clip.tags = blocks({row.head}, 10);
    test::SwfBuilder in_clip;
    in_clip.frame_rate(kTen).frame_count(10).add(clip).add(test::place(20, 1));
    for (int f = 0; f < 10; ++f) in_clip.show_frame();
    test::SwfBuilder on_root;
    on_root.frame_rate(kTen).frame_count(10);
    for (const auto& tag : blocks({row.head}, 10)) on_root.add(tag);
    for (const auto& [where, bytes] :
         {std::pair{"on the root", on_root.end().fws()}, {"in a clip", in_clip.end().fws()}}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.name, where));
      auto made = extract_sound_track(bytes, wav(), AppSettings{});
      EXPECT_FALSE(made) << "a track was made";
      if (!made) {
        EXPECT_EQ(made.error().error, AppError::audio("No audio data found in SWF"));
        EXPECT_EQ(made.error().cause, SoundFailure::NoUsableSound);
      }
      AppSettings app;
      app.output_dir = tmp.path();
      ConvertSettings s;
      s.output_format = OutputFormat::Wav;
      auto control = std::make_shared<RunControl>();
      test::ReportedJob job;
      auto out = run_conversion(control, bytes, "no_sample", s, app, std::nullopt, job.reporter,
                                RunServices{default_render_engine_factory(), default_frame_sink_factory()});
      EXPECT_FALSE(out) << "the export made " << out.value_or("");
      if (!out) {
        EXPECT_EQ(out.error().display(),
                  "Audio error: No audio track found or extraction failed: No audio data found in SWF");
      }
      EXPECT_NE(control->run_state(), RunState::Completed);
      for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("no_sample")) << entry.path();
      }
    }
  }
}

// The real FFmpeg's own SWF writer streams MP3 in blocks with seek samples: the stream plays
// from frame 0 at its pitch and length, in every container.
TEST_F(SoundTrack, Mp3StreamOfFfmpegsSwfWriter) {
  const auto fws = test::ffmpeg_encode_tone(440, 22050, 1.0, "libmp3lame", "swf", tmp.path());
  auto parsed = swf::decompress(fws);
  ASSERT_TRUE(parsed);
  // The writer's header counts far more frames than it shows; the copies count those it shows,
  // so their tracks are seconds long, not minutes.
  const auto tags = swf::parse_tags(parsed->body, parsed->header.version).tags;
  const auto shown =
      std::ranges::count_if(tags, [](const swf::Tag& t) { return std::holds_alternative<swf::ShowFrame>(t); });
  SwfBuilder b;
  b.version(parsed->header.version)
      .stage(parsed->header.frame_size)
      .frame_rate(parsed->header.frame_rate)
      .frame_count(static_cast<std::uint16_t>(shown))
      .add_bytes(parsed->body);
  for (const swf::Bytes& bytes : {b.fws(), b.cws(), b.zws()}) {
    SCOPED_TRACE(std::string(bytes.begin(), bytes.begin() + 3));
    // The writer declares no seek samples, so the encoder's lead-in (about 50 ms) is heard.
    const auto left = track(bytes);
    expect_times(test::onsets(left, 48000), {0.05}, 0.02);
    EXPECT_NEAR(test::loud_seconds(left, 48000), 1.0, 0.06);
    EXPECT_NEAR(test::dominant_frequency(left, 48000), 440.0, 2.0);
  }
}

TEST_F(SoundTrack, Mp3EventSound) {
  const auto frames = test::ffmpeg_encode_tone(440, 22050, 0.5, "libmp3lame", "mp3", tmp.path());
  const auto mp3 = test::mp3_sound(4, 2, frames);
  const auto left = track(movie(20, {mp3}, [](std::uint16_t f) {
    return f == 10 ? std::vector<swf::Tag>{test::start_sound(4)} : std::vector<swf::Tag>{};
  }));
  expect_times(test::onsets(left, 48000), {1.0}, 0.1);
  EXPECT_NEAR(test::dominant_frequency(left, 48000), 440.0, 2.0);
}

// Speex as movies hold it (16 kHz mono, frames of 20 ms): a sound, with its sample count or
// without, and a stream of five frames a block are heard whole at their pitch, coded by libspeex
// as one packet a sound or a block, or by FFmpeg's encoder as a packet a frame, filled to its
// byte, joined. FFmpeg's decoder, handed a sound or a block as one packet, stopped at the end of
// FFmpeg's first packet in it: 0.02 s of a sound, a fifth of a stream.
TEST_F(SoundTrack, SpeexSoundsAndStreamsAreHeardWhole) {
  const auto tone = test::tone(440, 16000, 2.0);
  const auto ffmpeg = test::ffmpeg_flv_sound(test::sine_source(440, 16000, 2.0), "libspeex", tmp.path()).packets;
  const auto join = [&](std::size_t from, std::size_t count) {
    swf::Bytes out;
    for (std::size_t p = from; p < std::min(ffmpeg.size(), from + count); ++p)
      out.insert(out.end(), ffmpeg[p].begin(), ffmpeg[p].end());
    return out;
  };
  auto ffmpeg_sound = test::speex_sound(1, {}, 0);
  ffmpeg_sound.data = join(0, ffmpeg.size());
  const auto started_at_5 = [](std::uint16_t f) {
    return f == 5 ? std::vector<swf::Tag>{test::start_sound(1)} : std::vector<swf::Tag>{};
  };
  // Blocks of 0.1 s, a frame's time at 10 per second.
  const auto stream = [&](std::function<swf::Bytes(std::uint16_t)> block) {
    return movie(30, {}, [=](std::uint16_t f) {
      std::vector<swf::Tag> tags;
      if (f == 0) tags.push_back(test::pcm_stream_head(0, false, 1600, 11));
      if (f < 20) tags.push_back(swf::SoundStreamBlock{.data = block(f)});
      return tags;
    });
  };
  const auto blocks = test::speex_packets(tone, 5);
  expect_heard({
      {"a sound with its count", movie(40, {test::speex_sound(1, tone, 32000)}, started_at_5), {0.5}, 2.0},
      {"a sound without a count", movie(40, {test::speex_sound(1, tone, 0)}, started_at_5), {0.5}, 2.0},
      {"a sound of FFmpeg's packets", movie(40, {ffmpeg_sound}, started_at_5), {0.5}, 2.0},
      {"a stream", stream([&](std::uint16_t f) { return blocks[f]; }), {0.0}, 2.0},
      {"a stream of FFmpeg's packets", stream([&](std::uint16_t f) { return join(5u * f, 5); }), {0.0}, 2.0},
  });
}

// Through the conversion run with the real FFmpeg: a sound started at frames 6, 18 and 30 of a
// 24-frame-per-second movie is heard at 0.25, 0.75 and 1.25 s in the mp4 and in the wav.
TEST(SoundTrackOutputs, OnsetsInMp4AndWav) {
  test::TempDir dir;
  SwfBuilder b;
  b.stage({0, 64 * 20, 0, 48 * 20}).frame_rate(24 * 256).add(test::pcm_sound(1, test::tone(440, 22050, 0.2), 2));
  for (std::uint16_t f = 0; f < 48; ++f) {
    if (f == 6 || f == 18 || f == 30) b.add(test::start_sound(1));
    b.show_frame();
  }
  const auto bytes = b.end().fws();
  for (OutputFormat format : {OutputFormat::Mp4, OutputFormat::Wav}) {
    SCOPED_TRACE(static_cast<int>(format));
    AppSettings app;
    app.output_dir = dir.path();
    ConvertSettings s;
    s.output_format = format;
    auto control = std::make_shared<RunControl>();
    test::ReportedJob job;
    auto out = run_conversion(control, bytes, "onsets", s, app, std::nullopt, job.reporter,
                              RunServices{default_render_engine_factory(), default_frame_sink_factory()});
    ASSERT_TRUE(out) << out.error().display();
    const auto wav = format == OutputFormat::Wav ? *out : test::decode_audio_to_wav(*out, dir.path());
    const auto left = test::wav_channel(wav, 0);
    expect_times(test::onsets(left, 48000), {0.25, 0.75, 1.25}, 1.0 / 24);
    EXPECT_NEAR(left.size() / 48000.0, 2.0, 0.05);
  }
}

}  // namespace
}  // namespace kestrel
