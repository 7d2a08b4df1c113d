// Speex through libspeex: every frame of a sound and of each stream block, at its pitch; lengths
// learnt without keeping the samples; the work bounded on data that is not Speex.

#include "engine/media/sound_decode.h"
#include "support/paths.h"
#include "support/sound_movies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kestrel {
namespace {

constexpr SoundCoding kSpeex{11, 0, true, false};

std::vector<std::int16_t> pcm16(const DecodedSound& sound) {
  std::vector<std::int16_t> out;
  for (float s : sound.samples)
    out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767)));
  return out;
}

// Three seconds of a 440 Hz tone (150 frames), coded as one packet (a sound), as blocks of five
// frames (a stream), and as packets of one frame by libspeex at each quality and by FFmpeg's
// encoder: each packet gives all its frames, and the whole is the tone, loud from start to end.
// Joined in one piece, as a DefineSound's data, the packets give the same. FFmpeg's decoder,
// handed a sound or a block as one packet, gave a few frames of it.
TEST(SpeexSound, EveryFrameOfASoundAndOfEachBlockIsDecoded) {
  test::TempDir tmp;
  const auto tone = test::tone(440, 16000, 3.0);
  struct Row {
    std::string name;
    std::vector<swf::Bytes> packets;
    std::size_t frames_per_packet;
  };
  std::vector<Row> rows = {
      {"a sound: one packet", test::speex_packets(tone, 150), 150},
      {"a stream: blocks of five frames", test::speex_packets(tone, 5), 5},
      {"FFmpeg's packets of one frame",
       test::ffmpeg_flv_sound(test::sine_source(440, 16000, 3.0), "libspeex", tmp.path()).packets, 1},
  };
  // At quality 0 a frame is 79 bits, so one frame's packet is filled by a lone 0: joined, that
  // reads as a frame begun in place, which it may as well be.
  for (int quality = 1; quality <= 10; ++quality)
    rows.push_back(
        {fmt::format("packets of one frame at quality {}", quality), test::speex_packets(tone, 1, quality), 1});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.packets.empty());
    SpeexDecoder decoder;
    DecodedSound sound;
    swf::Bytes joined;
    for (std::size_t i = 0; i < row.packets.size(); ++i) {
      auto frames = decoder.decode(row.packets[i], sound);
      ASSERT_TRUE(frames) << frames.error();
      EXPECT_EQ(*frames, row.frames_per_packet * kSpeexFrameSamples) << "packet " << i;
      joined.insert(joined.end(), row.packets[i].begin(), row.packets[i].end());
    }
    auto whole = decode_sound(kSpeex, joined, 0, AppSettings{});
    ASSERT_TRUE(whole) << whole.error().text;
    for (const DecodedSound* d : {&sound, &*whole}) {
      EXPECT_EQ(d->rate, 16000u);
      EXPECT_EQ(d->channels, 1);
      EXPECT_EQ(d->frames(), row.packets.size() * row.frames_per_packet * kSpeexFrameSamples);
      const auto samples = pcm16(*d);
      EXPECT_NEAR(test::loud_seconds(samples, 16000), 3.0, 0.05);
      EXPECT_NEAR(test::dominant_frequency(samples, 16000, 1600), 440.0, 5.0);  // quality 1 wavers by 4 Hz
    }
  }
}

// A DefineSound's data is one packet: decoded whole, cut to the tag's count, or only as far as
// is wanted; its length is learnt by decoding it and letting the samples go.
TEST(SpeexSound, ASoundIsDecodedAsFarAsItIsWantedAndItsLengthLearnt) {
  const auto data = test::speex_sound(1, test::tone(440, 16000, 2.0), 0).data;
  const auto whole = decode_sound(kSpeex, data, 0, AppSettings{});
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->frames(), 32000u);
  EXPECT_EQ(decode_sound(kSpeex, data, 31000, AppSettings{})->frames(), 31000u);
  EXPECT_EQ(decode_sound(kSpeex, data, 0, AppSettings{}, 1000)->frames(), 1000u);
  const auto probed = probe_sound_frames(kSpeex, data, 1u << 30);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(probed->frames, 32000u);
  EXPECT_EQ(probed->rate, 16000u);
  EXPECT_EQ(probe_sound_frames(kSpeex, data, 1000)->frames, 1000u);
}

// Data that is not Speex: zero bits read as the least frame (5 bits for 320 samples) stop at the
// frames asked for; bits no frame begins with are an error; a cut frame is dropped.
TEST(SpeexSound, DataThatIsNotSpeexIsBounded) {
  const swf::Bytes zeros(1000, 0);
  SpeexDecoder decoder;
  EXPECT_EQ(decoder.count(zeros, std::uint64_t{1} << 40).value(), 1600u * kSpeexFrameSamples);
  DecodedSound some;
  EXPECT_EQ(decoder.decode(zeros, some, 10000).value(), 10000u);
  EXPECT_EQ(some.frames(), 10000u);

  DecodedSound none;
  auto ones = SpeexDecoder().decode(swf::Bytes(1000, 0xFF), none);
  ASSERT_FALSE(ones);
  EXPECT_EQ(ones.error(), "corrupt Speex data at 0.00 s");
  EXPECT_EQ(SpeexDecoder().decode({}, none).value(), 0u);

  std::mt19937 random(7);
  swf::Bytes noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  DecodedSound heard;
  (void)SpeexDecoder().decode(noise, heard);  // an error or not, within what the bits can hold
  EXPECT_LE(heard.frames(), noise.size() * 8 / 5 * kSpeexFrameSamples);

  // Half of a 300-frame sound: the whole frames in it, and no error.
  const auto data = test::speex_sound(1, test::tone(440, 16000, 6.0), 0).data;
  DecodedSound half;
  const auto got = SpeexDecoder().decode(SoundBytes(data).first(data.size() / 2), half);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got % kSpeexFrameSamples, 0u);
  EXPECT_NEAR(static_cast<double>(*got), 150.0 * kSpeexFrameSamples, kSpeexFrameSamples);
}

}  // namespace
}  // namespace kestrel
