#include "engine/media/sound_decode.h"

#include "support/corpus.h"
#include "support/paths.h"
#include "support/sound_movies.h"
#include "swf/swf.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrel {
namespace {

std::vector<std::int16_t> as_pcm16(const DecodedSound& sound) {
  std::vector<std::int16_t> out;
  for (float f : sound.samples) out.push_back(static_cast<std::int16_t>(std::lround(f * 32768.0f)));
  return out;
}

// The first channel's samples scaled back to 16 bits.
std::vector<std::int16_t> first_channel(const DecodedSound& sound) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < sound.samples.size(); i += sound.channels) {
    out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(sound.samples[i], -1.0f, 1.0f) * 32767.0f)));
  }
  return out;
}

TEST(SoundDecode, UncompressedIsLittleEndian) {
  const auto ramp = test::tone(300, 11025, 0.05);
  std::vector<std::int16_t> swapped;
  for (std::int16_t v : ramp) {
    const auto u = static_cast<std::uint16_t>(v);
    swapped.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(u << 8 | u >> 8)));
  }
  struct Case {
    const char* name;
    SoundCoding coding;
    swf::Bytes data;
    std::vector<std::int16_t> expected;
  };
  const std::vector<Case> cases = {
      {"format 3 is little-endian", {3, 1, true, false}, test::pcm_bytes(ramp), ramp},
      {"format 0 written little-endian", {0, 1, true, false}, test::pcm_bytes(ramp), ramp},
      // No byte-order guess: big-endian data plays as the noise it is in a player, and a loud
      // high tone is not taken for big-endian data.
      {"format 0 is little-endian too", {0, 1, true, false}, test::pcm_bytes(ramp, true), swapped},
      {"stereo: a partial frame at the end is dropped", {3, 3, true, true}, {1, 0, 2, 0, 3, 0}, {1, 2}},
      {"8-bit samples are unsigned", {3, 0, false, false}, {128, 0, 255}, {0, -32768, 32512}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const DecodedSound sound = decode_pcm(row.coding, row.data);
    EXPECT_EQ(as_pcm16(sound), row.expected);
    EXPECT_EQ(sound.rate, coded_rate(row.coding));
    EXPECT_EQ(sound.channels, row.coding.stereo ? 2 : 1);
  }
}

// Each format number a tag carries: the name the log lines give it, the rate it is coded at
// (rate code 1 is 11 kHz) and whether FFmpeg decodes it.
TEST(SoundDecode, EachFormatNumberHasItsNameRateAndDecoder) {
  struct Row {
    std::uint8_t format;
    const char* name;
    std::uint32_t rate;
    bool ffmpeg;
  } rows[] = {
      {0, "uncompressed", 11025, false}, {1, "ADPCM", 11025, false},     {2, "MP3", 11025, false},
      {3, "uncompressed", 11025, false}, {4, "Nellymoser", 16000, true}, {5, "Nellymoser", 8000, true},
      {6, "Nellymoser", 11025, true},    {7, "format 7", 11025, false},  {11, "Speex", 16000, false},
      {15, "format 15", 11025, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int{row.format});
    EXPECT_EQ(sound_format_name(row.format), row.name);
    EXPECT_EQ(coded_rate({row.format, 1, true, false}), row.rate);
    EXPECT_EQ(decoded_by_ffmpeg(row.format), row.ffmpeg);
  }
}

// The corpus's ADPCM sounds come with the samples a full player decoded from them.
TEST(SoundDecode, AdpcmMatchesTheCorpusReference) {
  for (const char* name : {"adpcm-2.swf", "adpcm-4.swf"}) {
    SCOPED_TRACE(name);
    const auto dir = test::corpus_dir() / "swf/swfdec/test/sound";
    const auto file = test::corpus_file(dir / name);
    const auto reference = test::corpus_file(dir / (std::string(name) + ".1.0.raw"));
    auto movie = swf::read_movie(file);
    ASSERT_TRUE(movie);
    std::optional<swf::DefineSound> sound;
    for (const auto& tag : movie->tags) {
      if (const auto* s = std::get_if<swf::DefineSound>(&tag)) sound = *s;
    }
    ASSERT_TRUE(sound.has_value());
    auto decoded = decode_sound({sound->format, sound->rate, sound->size == 1, sound->type == 1}, sound->data,
                                sound->sample_count, AppSettings{});
    ASSERT_TRUE(decoded) << decoded.error().text;
    // The reference keeps every second sample of the sound, written twice.
    std::vector<std::int16_t> expected, got;
    const auto decoded_pcm = as_pcm16(*decoded);
    for (std::size_t i = 0; i + 1 < reference.size(); i += 2) {
      expected.push_back(static_cast<std::int16_t>(reference[i] | reference[i + 1] << 8));
      const std::size_t at = (i / 2) / 2 * 2 + 1;
      got.push_back(at < decoded_pcm.size() ? decoded_pcm[at] : 0);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(decoded_pcm.size(), std::size_t{sound->sample_count});
    EXPECT_EQ(decoded->rate, 11025u);
  }
}

// Coded sounds made by the real FFmpeg from a 440 Hz tone decode to that tone at its length. A
// sound without a sample count has the length the decoder gives it, learnt without decoding.
class CodedTones : public ::testing::Test {
 protected:
  void expect_tone(const DecodedSound& sound, double seconds) {
    EXPECT_NEAR(static_cast<double>(sound.frames()) / sound.rate, seconds, 0.06);
    EXPECT_NEAR(test::dominant_frequency(first_channel(sound), sound.rate), 440.0, 2.0);
  }
  test::TempDir tmp;
};

TEST_F(CodedTones, Mp3SoundDropsItsSeekSamples) {
  const auto frames = test::ffmpeg_encode_tone(440, 22050, 1.0, "libmp3lame", "mp3", tmp.path());
  ASSERT_GT(frames.size(), 100u);
  for (std::int16_t seek : {0, 1000}) {
    SCOPED_TRACE(seek);
    swf::Bytes data = {static_cast<std::uint8_t>(seek), static_cast<std::uint8_t>(seek >> 8)};
    data.insert(data.end(), frames.begin(), frames.end());
    auto sound = decode_sound({2, 2, true, false}, data, 0, AppSettings{});
    ASSERT_TRUE(sound) << sound.error().text;
    EXPECT_EQ(sound->rate, 22050u);
    EXPECT_EQ(sound->channels, 1);
    expect_tone(*sound, 1.0 + 0.05 - seek / 22050.0);  // the encoder adds its delay and padding
    // The tag's rate code says 11 kHz; the frames' own rate holds.
    auto probed = probe_sound_frames({2, 1, true, false}, data, 1u << 30);
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ(probed->frames, sound->frames());
    EXPECT_EQ(probed->rate, 22050u);
    // Counting stops within an MP3 frame (576 samples at 22 kHz) of the most asked for.
    auto stopped = probe_sound_frames({2, 2, true, false}, data, 5000);
    ASSERT_TRUE(stopped);
    EXPECT_GE(stopped->frames, 5000u);
    EXPECT_LT(stopped->frames, 5000u + 576);
  }
  // The tag's sample count ends the sound where the encoder's padding begins.
  swf::Bytes data = {0, 0};
  data.insert(data.end(), frames.begin(), frames.end());
  auto trimmed = decode_sound({2, 2, true, false}, data, 11025, AppSettings{});
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->frames(), 11025u);
}

TEST_F(CodedTones, AdpcmPacketOfFfmpegsEncoder) {
  const auto flv = test::ffmpeg_encode_tone(440, 22050, 0.18, "adpcm_swf", "flv", tmp.path());
  const auto packets = test::flv_audio_packets(flv);
  ASSERT_FALSE(packets.empty());
  auto sound = decode_sound({1, 2, true, false}, packets.front().data, 0, AppSettings{});
  ASSERT_TRUE(sound) << sound.error().text;
  EXPECT_EQ(sound->rate, 22050u);
  expect_tone(*sound, 4096 / 22050.0);
}

TEST_F(CodedTones, NellymoserThroughFfmpeg) {
  const auto flv = test::ffmpeg_encode_tone(440, 22050, 1.0, "nellymoser", "flv", tmp.path());
  const auto packets = test::flv_audio_packets(flv);
  ASSERT_FALSE(packets.empty());
  swf::Bytes data;
  for (const auto& p : packets) data.insert(data.end(), p.data.begin(), p.data.end());
  const std::uint8_t flags = packets.front().flags;
  const SoundCoding coding{static_cast<std::uint8_t>(flags >> 4), static_cast<std::uint8_t>(flags >> 2 & 3), true,
                           false};
  EXPECT_EQ(coding.format, 6);
  auto sound = decode_sound(coding, data, 0, AppSettings{});
  ASSERT_TRUE(sound) << sound.error().text;
  EXPECT_EQ(sound->rate, 22050u);
  EXPECT_EQ(sound->channels, 1);
  expect_tone(*sound, 1.0);
}

TEST(SoundDecode, ToTrackFormatResamplesAndSpreadsMono) {
  DecodedSound sound;
  sound.rate = 22050;
  sound.channels = 1;
  for (std::int16_t s : test::tone(1000, 22050, 0.5)) sound.samples.push_back(s / 32768.0f);
  auto track = to_track_format(sound);
  ASSERT_TRUE(track) << track.error();
  ASSERT_EQ(track->size() % 2, 0u);
  EXPECT_NEAR(static_cast<double>(track->size() / 2), 24000.0, 2.0);
  std::vector<std::int16_t> left, right;
  for (std::size_t i = 0; i < track->size(); i += 2) {
    left.push_back(static_cast<std::int16_t>((*track)[i] * 32767));
    right.push_back(static_cast<std::int16_t>((*track)[i + 1] * 32767));
  }
  EXPECT_EQ(left, right);
  EXPECT_NEAR(test::dominant_frequency(left, 48000), 1000.0, 2.0);
}

}  // namespace
}  // namespace kestrel
