// Every video format and GIF through the Encoder and the real FFmpeg, checked with ffprobe.

#include "engine/media/audio.h"
#include "engine/media/encoder.h"
#include "platform/process.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Both sizes are even because yuv420p halves the colour planes each way. 60 frames at 30 fps make
// 2 s, the length of the tone.
constexpr std::uint32_t kW = 96, kH = 64, kFrames = 60;
constexpr double kFps = 30;

// Errors come back as text instead of a status: a failed start or anything on stderr ends up in
// the string the tests compare, so the mismatch shows the reason.
std::string run_ffprobe(std::vector<std::string> args) {
  auto out = platform::run(platform::Command{"ffprobe", std::move(args), platform::Stdio::Null,
                                             platform::Stdio::Capture, platform::Stdio::Capture});
  if (!out) return "ffprobe did not start";
  std::string text = out->stdout_bytes + out->stderr_bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// "codec,width,height,pixel format,frames" of the first video stream (ffprobe's own order).
std::string video_facts(const fs::path& file) {
  // -count_frames makes ffprobe decode the stream, so the last field counts frames that were read,
  // not a number taken from the header.
  std::string facts =
      run_ffprobe({"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                   "stream=codec_name,pix_fmt,width,height,nb_read_frames", "-of", "csv=p=0", file.string()});
  // A program stream (mpeg) adds an empty field of its own.
  while (facts.ends_with(',')) facts.pop_back();
  return facts;
}

// A file without an audio stream gives an empty string, which the silent half of the format test
// expects.
std::string audio_codec(const fs::path& file) {
  return run_ffprobe(
      {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()});
}

// Frame i: every byte distinct enough that a swapped channel or a flipped row shows.
std::vector<std::byte> test_frame(std::uint32_t i) {
  std::vector<std::byte> f(std::size_t{kW} * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::byte* px = f.data() + (std::size_t{y} * kW + x) * 4;
      // Byte 0 peaks at 95 * 2 + 59 = 249, while byte 1 can reach 63 * 3 + 118 = 307 and wraps to
      // 51. Only these two change with i; alpha runs from 64 to 222, so no pixel is fully opaque
      // or fully clear.
      px[0] = std::byte((x * 2 + i) & 0xff);
      px[1] = std::byte((y * 3 + i * 2) & 0xff);
      px[2] = std::byte((x + y * 2) & 0xff);
      px[3] = std::byte((64 + x + y) & 0xff);
    }
  }
  return f;
}

// A two-second 440 Hz stereo WAV written by the native writer.
fs::path write_tone(const fs::path& dir) {
  PcmAudio tone;
  tone.sample_rate = 44100;
  tone.channels = 2;
  for (int i = 0; i < 2 * 44100; ++i) {
    const float s = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 44100.0));
    tone.samples.push_back(s);
    tone.samples.push_back(s);
  }
  auto path = dir / "tone.wav";
  // EXPECT, since gtest's ASSERT macros need a function returning void; the path is returned even
  // if writing failed.
  EXPECT_TRUE(write_wav(tone, path));
  return path;
}

Status encode(EncoderConfig config) {
  auto encoder = Encoder::create(config, AppSettings{});
  if (!encoder) return std::unexpected(encoder.error());
  for (std::uint32_t i = 0; i < kFrames; ++i) KESTREL_TRY(encoder->write_frame(test_frame(i)));
  // The result is finish()'s own status, so callers open the output only after it has succeeded.
  return encoder->finish();
}

struct FormatRow {
  OutputFormat format;
  const char* extension;
  const char* codec;
  const char* pix_fmt;
  const char* audio;  // nullptr: the format carries no sound
};

// Two tests pick rows by index: row 0 must stay Mp4 and row 2 AviAlpha.
const FormatRow kFormats[] = {
    {OutputFormat::Mp4, "mp4", "h264", "yuv420p", "aac"},
    {OutputFormat::Avi, "avi", "mpeg4", "yuv420p", "mp3"},
    {OutputFormat::AviAlpha, "avi", "rawvideo", "rgba", "aac"},
    {OutputFormat::Mov, "mov", "prores", "yuv422p10le", "aac"},
    {OutputFormat::Flv, "flv", "h264", "yuv420p", "mp3"},
    {OutputFormat::Wmv, "wmv", "msmpeg4v3", "yuv420p", "wmav2"},
    {OutputFormat::Mkv, "mkv", "vp9", "yuv420p", "aac"},
    {OutputFormat::Gif, "gif", "gif", "bgra", nullptr},  // FFmpeg's GIF decoder answers bgra
    {OutputFormat::Mpeg, "mpeg", "mpeg2video", "yuv420p", "mp2"},
    {OutputFormat::ThreeGp, "3gp", "h264", "yuv420p", "aac"},
};

class EncoderFormatsTest : public ::testing::Test {
 protected:
  EncoderConfig config(const FormatRow& row, const std::string& stem) const {
    EncoderConfig c;
    c.format = row.format;
    c.width = kW;
    c.height = kH;
    // Equal rates let the tests expect exactly kFrames frames in the output.
    c.input_fps = c.output_fps = kFps;
    c.output_path = tmp.path() / (stem + "." + row.extension);
    return c;
  }
  test::TempDir tmp;
};

TEST_F(EncoderFormatsTest, EveryFormatWithAndWithoutSound) {
  const fs::path wav = write_tone(tmp.path());
  for (const FormatRow& row : kFormats) {
    SCOPED_TRACE(std::string(row.extension) + " " + row.codec);
    // The codec in the stem keeps the two avi rows apart: silent_mpeg4.avi and
    // silent_rawvideo.avi.
    auto silent = config(row, std::string("silent_") + row.codec);
    auto encoded = encode(silent);
    // A failed encode ends the whole loop, whereas a mismatch in the EXPECT lines lets the
    // remaining formats run.
    ASSERT_TRUE(encoded) << encoded.error().display();
    EXPECT_EQ(video_facts(silent.output_path), fmt::format("{},{},{},{},{}", row.codec, kW, kH, row.pix_fmt, kFrames));
    EXPECT_EQ(audio_codec(silent.output_path), "");

    if (!row.audio) continue;
    auto sound = config(row, std::string("sound_") + row.codec);
    sound.audio_path = wav;
    sound.duration_secs = kFrames / kFps;
    encoded = encode(sound);
    ASSERT_TRUE(encoded) << encoded.error().display();
    EXPECT_EQ(video_facts(sound.output_path), fmt::format("{},{},{},{},{}", row.codec, kW, kH, row.pix_fmt, kFrames));
    EXPECT_EQ(audio_codec(sound.output_path), row.audio);
  }
}

TEST_F(EncoderFormatsTest, AviAlphaDecodesBackToTheInputBytes) {
  auto c = config(kFormats[2], "alpha");
  ASSERT_EQ(c.format, OutputFormat::AviAlpha);
  ASSERT_TRUE(encode(c));
  auto decoded = platform::run(platform::Command{
      "ffmpeg",
      {"-loglevel", "error", "-i", c.output_path.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"},
      platform::Stdio::Null,
      platform::Stdio::Capture,
      platform::Stdio::Capture});
  ASSERT_TRUE(decoded && decoded->status.success());
  // 96 * 64 * 4 * 60 = 1474560 bytes. Checking this first keeps each memcmp below inside the
  // buffer.
  ASSERT_EQ(decoded->stdout_bytes.size(), std::size_t{kW} * kH * 4 * kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const auto want = test_frame(i);
    // An exact comparison works because rawvideo in rgba loses nothing; frame 2, for example,
    // starts at byte 49152.
    ASSERT_EQ(0, std::memcmp(decoded->stdout_bytes.data() + want.size() * i, want.data(), want.size()));
  }
}

// The top-level box types of an MP4 file, in order.
std::vector<std::string> top_level_boxes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> boxes;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::uint64_t size = 0;
    // Box sizes are big-endian: 00 00 00 20 gives 32. Without the unsigned cast, a byte of 0x80 or
    // more could sign-extend and spoil the sum.
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    // A size of 1 means the real size is the 64-bit number after the type.
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    boxes.push_back(bytes.substr(at + 4, 4));
    // Size 0 marks a box running to the end of the file, and anything else below 8 cannot cover
    // its own header. Stopping here, after the type is recorded, also prevents an endless loop.
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

TEST_F(EncoderFormatsTest, Mp4HasItsMovieBoxBeforeTheMediaData) {
  auto c = config(kFormats[0], "faststart");
  ASSERT_TRUE(encode(c));
  auto boxes = top_level_boxes(c.output_path);
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  // A missing mdat would be end(), and moov would then pass the order check below.
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);
}

}  // namespace
}  // namespace kestrel
