#include "engine/media/audio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <fstream>
#include <cstdlib>
#include <regex>

#include "base/file_bytes.h"
#include "base/log.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/media/process_registry.h"
#include "platform/process.h"
#include "support/run_fixtures.h"
#include "support/env.h"
#include "support/fake_ffmpeg.h"
#include "support/paths.h"
#include "support/swf_builder.h"

namespace kestrel {
namespace {

using test::FakeFfmpeg;
using test::FakeReply;
using test::SwfBuilder;

// SoundStreamHead with the same playback and stream layout (rate code 0..3, stereo or mono,
// 16-bit unless `eight_bit`) and a stream format code (0 and 3 raw, 1 ADPCM, 2 MP3, ...).
swf::SoundStreamHead stream_head(std::uint8_t rate, bool stereo, std::uint8_t format = 3, std::uint16_t code = 18,
                                 bool eight_bit = false) {
  swf::SoundStreamHead h;
  h.code = code;
  h.version = code == 45 ? 2 : 1;
  h.playback_rate = rate;
  h.playback_size = eight_bit ? 0 : 1;
  h.playback_type = stereo ? 1 : 0;
  h.stream_format = format;
  h.stream_rate = rate;
  h.stream_size = eight_bit ? 0 : 1;
  h.stream_type = stereo ? 1 : 0;
  h.sample_count = 460;  // sample frames per block
  if (format == 2) h.latency_seek = 0;
  return h;
}

swf::SoundStreamBlock block(std::vector<std::int16_t> samples, std::size_t extra_bytes = 0) {
  swf::SoundStreamBlock b;
  for (auto s : samples) {
    b.data.push_back(static_cast<std::uint8_t>(s));
    b.data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  b.data.insert(b.data.end(), extra_bytes, 0x7f);
  return b;
}

std::vector<std::int16_t> as_pcm(const PcmAudio& audio) {
  std::vector<std::int16_t> out;
  for (float f : audio.samples) out.push_back(static_cast<std::int16_t>(f * 32768.0f));
  return out;
}

// A CWS movie with a stereo 11 kHz PCM stream of 460 sample frames (a ramp) in each of three
// frames (FFmpeg does not make out a stream of much shorter blocks).
swf::Bytes streamed_movie() {
  SwfBuilder b;
  b.add(stream_head(1, true));
  for (int f = 0; f < 3; ++f) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 920; ++i) samples.push_back(static_cast<std::int16_t>(f * 1000 + i * 5));
    b.add(block(samples)).show_frame();
  }
  return b.end().cws();
}

swf::SoundStreamBlock bytes_block(std::vector<std::uint8_t> bytes) {
  swf::SoundStreamBlock b;
  b.data = std::move(bytes);
  return b;
}

TEST(NativeAudio, CollectsUncompressedStreamBlocks) {
  swf::DefineSprite sprite;
  sprite.id = 5;
  sprite.tags = {swf::Tag(stream_head(3, false)), swf::Tag(block({9, 9})), swf::Tag(swf::End{})};
  swf::DefineSound event;
  event.id = 1;
  event.format = 3;
  event.data = {1, 0, 2, 0};
  struct Case {
    const char* name;
    std::vector<swf::Tag> tags;
    std::vector<std::int16_t> samples;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  const std::vector<Case> cases = {
      {"blocks before the header count for nothing",
       {block({1, 2}), stream_head(2, true), block({3, 4, 5, 6})}, {3, 4, 5, 6}, 22050, 2},
      {"stereo: 3 bytes give nothing, 7 bytes one frame",
       {stream_head(3, true), block({}, 3), block({-7, 7}, 3)}, {-7, 7}, 44100, 2},
      {"two headers: the last rate, mono duplicated into stereo",
       {stream_head(2, false, 0, 45), block({1}), stream_head(3, true), block({2, 3})}, {1, 1, 2, 3}, 44100, 2},
      {"8-bit samples are unsigned and widened",
       {stream_head(1, false, 3, 18, true), bytes_block({128, 0, 255, 129})}, {0, -32768, 32512, 256}, 11025, 1},
      {"8-bit stereo: an odd byte at the end is a partial frame",
       {stream_head(1, true, 0, 18, true), bytes_block({0, 255, 7})}, {-32768, 32512}, 11025, 2},
      {"a compressed stream between PCM streams is skipped",
       {stream_head(0, false), block({100, -100}), stream_head(0, false, 2), block({5, 5, 5, 5}),
        stream_head(0, false), block({-32768, 32767})},
       {100, -100, -32768, 32767}, 5512, 1},
      {"sprite streams and event sounds are not collected",
       {sprite, event, stream_head(1, false), block({42})}, {42}, 11025, 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    SwfBuilder b;
    for (const auto& t : row.tags) b.add(t);
    auto audio = collect_native_audio(b.end().fws());
    ASSERT_TRUE(audio) << audio.error().display();
    EXPECT_EQ(as_pcm(*audio), row.samples);
    EXPECT_EQ(audio->sample_rate, row.rate);
    EXPECT_EQ(audio->channels, row.channels);
    EXPECT_EQ(audio->bits_per_sample, 16);
  }
}

TEST(NativeAudio, Failures) {
  const auto no_sound = AppError::audio("No audio data found in SWF");
  swf::DefineSound event;
  event.id = 1;
  event.data = {1, 0};
  const std::string not_swf = "not a movie";
  struct Case {
    const char* name;
    swf::Bytes movie;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no sound at all", SwfBuilder().show_frame().end().fws(), no_sound.message()},
      {"event sound only", SwfBuilder().add(event).end().fws(), no_sound.message()},
      {"header without blocks", SwfBuilder().add(stream_head(3, true)).end().fws(), no_sound.message()},
      {"MP3 stream", SwfBuilder().add(stream_head(3, true, 2)).add(block({1, 2, 3, 4})).end().fws(),
       no_sound.message()},
      {"ADPCM stream", SwfBuilder().add(stream_head(3, true, 1)).add(block({1, 2, 3, 4})).end().fws(),
       no_sound.message()},
      {"not a movie", swf::Bytes(not_swf.begin(), not_swf.end()), "Failed to decompress SWF: "},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    log::Capture logs;
    auto audio = collect_native_audio(row.movie);
    ASSERT_FALSE(audio);
    for (const char* format : {"MP3", "ADPCM"}) {
      if (std::string(row.name).starts_with(format)) {
        EXPECT_EQ(logs.count(log::Level::Info, fmt::format("[Audio] Native decoder skips the {} sound stream (only "
                                                           "uncompressed PCM is read)",
                                                           format)),
                  1u);
      }
    }
    EXPECT_EQ(audio.error().kind(), AppError::Kind::Audio);
    EXPECT_TRUE(audio.error().message().starts_with(row.error_start)) << audio.error().message();
  }
}

TEST(NativeAudio, CorpusStreamWithHalfASampleHasNoAudio) {
  auto bytes = read_file_bytes(test::corpus_dir() / "swf/swfdec/test/trace/crash-0.7.1-uncompressed-half-samples-8.swf");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(swf_has_sound(*bytes));
  auto audio = collect_native_audio(*bytes);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error(), AppError::audio("No audio data found in SWF"));
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }

TEST(WavWriter, HeaderAndSamples) {
  test::TempDir tmp;
  PcmAudio audio;
  audio.sample_rate = 22050;
  audio.channels = 1;
  audio.bits_per_sample = 8;  // not consulted: the file is always 16-bit
  // Read from 16-bit and written again: 0, 1, -32768, 32767 become 0, 0, -32767, 32766.
  for (int s : {0, 1, -32768, 32767}) audio.samples.push_back(static_cast<float>(s) / 32768.0f);
  audio.samples.push_back(3.0f);  // beyond full scale: clamped
  auto path = tmp.path() / "a.wav";
  ASSERT_TRUE(write_wav(audio, path));
  std::string expected = "RIFF" + le32(36 + 10) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(22050) +
                         le32(44100) + le16(2) + le16(16) + "data" + le32(10) + le16(0) + le16(0) +
                         le16(static_cast<std::uint16_t>(-32767)) + le16(32766) + le16(32767);
  EXPECT_EQ(read_all(path), expected);

  auto missing = tmp.path() / "no-such-folder" / "a.wav";
  auto failed = write_wav(audio, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(failed.error().io_code().value(), ENOENT);
}

// Points the default FFmpeg search at a fake (on PATH) and the temporary folder at a folder
// of the test's own, so every movie copy can be seen and checked to be gone.
class AudioExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(temp());
    env.unset(kSourceDirVariable);
    env.set("PATH", bin().string() + ":/usr/bin:/bin");
    env.set("TMPDIR", temp().string());
  }
  void TearDown() override { EXPECT_TRUE(std::filesystem::is_empty(temp())) << "a movie copy was left behind"; }
  std::filesystem::path bin() const { return tmp.path() / "bin"; }
  std::filesystem::path temp() const { return tmp.path() / "temp"; }

  test::TempDir tmp;
  test::ScopedEnv env;
};

TEST_F(AudioExtraction, MovieWithoutSoundNeverStartsFfmpeg) {
  FakeFfmpeg fake(bin());
  log::Capture logs;
  auto wav = tmp.path() / "out.wav";
  auto result = extract_audio(SwfBuilder().show_frame().end().fws(), wav, AppSettings{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::audio("No audio data found in SWF"));
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(logs.count(log::Level::Info,
                       "[Audio] ffmpeg extraction failed (Audio error: No audio stream in SWF), trying native decoder"),
            1u);
  EXPECT_FALSE(std::filesystem::exists(wav));
}

// The run's cancel reaches the extraction: a set stop ends it before it looks through the
// movie, so neither FFmpeg nor the native collector (each of which would decompress the whole
// body again) starts.
TEST_F(AudioExtraction, ASetStopEndsTheExtractionBeforeFfmpegAndTheNativeCollector) {
  FakeFfmpeg fake(bin());
  log::Capture logs;
  const std::atomic<bool> stop{true};
  auto wav = tmp.path() / "out.wav";
  auto result = extract_audio(streamed_movie(), wav, AppSettings{}, &stop);
  ASSERT_FALSE(result);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(logs.count(log::Level::Info,
                       "[Audio] ffmpeg extraction failed (Audio error: No audio stream in SWF), trying native decoder"),
            0u);
  EXPECT_FALSE(std::filesystem::exists(wav));
}

TEST_F(AudioExtraction, FfmpegOutcomes) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"43 bytes is empty", {.output_bytes = 43}, "ffmpeg produced empty audio output"},
      {"44 bytes counts", {.output_bytes = 44}, ""},
      {"no file", {}, "ffmpeg produced empty audio output"},
      {"non-zero exit", {.stderr_text = "  \n Invalid data found\n", .exit_code = 1},
       "ffmpeg audio extraction failed: Invalid data found"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    FakeFfmpeg fake(bin());
    fake.otherwise(row.reply);
    auto wav = tmp.path() / "out.wav";
    std::filesystem::remove(wav);
    auto result = extract_audio_ffmpeg(streamed_movie(), wav, AppSettings{});
    EXPECT_EQ(result ? "" : result.error().message(), row.error);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    static const std::regex expected(
        "-y -i .*/temp/kestrel_audio_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.swf -vn -acodec "
        "pcm_s16le -ar 48000 -ac 2 -loglevel warning .*/out\\.wav");
    EXPECT_TRUE(std::regex_match(calls[0], expected)) << calls[0];
    std::filesystem::remove(fake.path().parent_path() / "calls.log");
  }
}

TEST_F(AudioExtraction, FailedFfmpegFallsBackToTheNativeWriter) {
  FakeFfmpeg fake(bin());
  fake.otherwise(FakeReply{.stderr_text = "boom\n", .exit_code = 1, .output_bytes = 10});
  log::Capture logs;
  auto wav = tmp.path() / "out.wav";
  ASSERT_TRUE(extract_audio(streamed_movie(), wav, AppSettings{}));
  EXPECT_EQ(logs.count(log::Level::Info, "[Audio] ffmpeg extraction failed (Audio error: ffmpeg audio extraction "
                                         "failed: boom), trying native decoder"),
            1u);
  std::string bytes = read_all(wav);
  ASSERT_EQ(bytes.size(), kWavHeaderSize + 3 * 920 * 2);
  EXPECT_EQ(bytes.substr(22, 6), le16(2) + le32(11025));
  // The ramp's samples come back one less (s / 32768 written as x * 32767), zero staying zero.
  EXPECT_EQ(bytes.substr(44, 4), le16(0) + le16(4));
  EXPECT_EQ(bytes.substr(bytes.size() - 2), le16(2000 + 919 * 5 - 1));
}

// A sound run that hangs is in the process registry, so the kill that closing the program or
// cancelling every job sends ends it instead of leaving the caller waiting.
TEST_F(AudioExtraction, HungFfmpegRunIsEndedByTheRegistryKill) {
  FakeFfmpeg fake(bin());
  fake.otherwise(FakeReply{.sleep_secs = 600});
  auto wav = tmp.path() / "out.wav";
  auto pending = std::async(std::launch::async, [&] { return extract_audio_ffmpeg(streamed_movie(), wav, AppSettings{}); });
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 600 && pids.empty(); ++i) {
    pids = registered_ffmpeg_pids();
    if (pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(pids.size(), 1u);
  kill_all_ffmpeg();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  // ErrorsHideTheirCause: the signal that ended FFmpeg is the message.
  EXPECT_EQ(result.error().message(), "ffmpeg audio extraction failed: signal: 9 (SIGKILL)");
  EXPECT_TRUE(registered_ffmpeg_pids().empty());
}

TEST_F(AudioExtraction, EventSoundOnlyTriesFfmpegThenFindsNothing) {
  FakeFfmpeg fake(bin());
  fake.otherwise(FakeReply{.exit_code = 1});
  swf::DefineSound event;
  event.id = 1;
  event.format = 3;
  event.data = {1, 0, 2, 0};
  auto result = extract_audio(SwfBuilder().add(event).end().fws(), tmp.path() / "out.wav", AppSettings{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::audio("No audio data found in SWF"));
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(AudioExtraction, Mp3ConversionThroughTheSettingsPath) {
  FakeFfmpeg fake(tmp.path());
  AppSettings settings;
  settings.ffmpeg_path = fake.path();
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty MP3", {.output_bytes = 0}, "ffmpeg produced empty MP3"},
      {"failed", {.stderr_text = "\nno lame\n", .exit_code = 2}, "ffmpeg MP3 encode failed: no lame"},
      {"written", {.output_bytes = 100}, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    fake.otherwise(row.reply);
    auto mp3 = write_mp3_sidecar(tmp.path() / "in.wav", tmp.path() / "movie.mp4", settings);
    if (row.error.empty()) {
      ASSERT_TRUE(mp3) << mp3.error().display();
      EXPECT_EQ(*mp3, tmp.path() / "movie.mp3");
    } else {
      ASSERT_FALSE(mp3);
      EXPECT_EQ(mp3.error(), AppError::audio(row.error));
    }
    // The MP3 is made under a temporary name beside the video and renamed only when whole.
    EXPECT_EQ(std::filesystem::exists(tmp.path() / "movie.mp3"), row.error.empty());
    EXPECT_TRUE(test::files_starting_with(tmp.path(), "_temp_output_").empty());
  }
  const std::string last = fake.calls().back();
  const std::string head = fmt::format("-y -i {} -vn -codec:a libmp3lame -b:a 192k -loglevel warning {}",
                                       (tmp.path() / "in.wav").string(), (tmp.path() / "_temp_output_").string());
  EXPECT_TRUE(last.starts_with(head)) << last;
  EXPECT_TRUE(last.ends_with(".mp3")) << last;

  settings.ffmpeg_path = tmp.path() / "not-executable.txt";
  std::ofstream(*settings.ffmpeg_path) << "x";
  auto failed = convert_wav_to_mp3(tmp.path() / "in.wav", tmp.path() / "o.mp3", settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::audio("Failed to run ffmpeg for MP3: Permission denied (os error 13)"));
}

// The sidecar never replaces a file: with movie.mp3 and movie_1.mp3 already there (the user's),
// it becomes movie_2.mp3 and both stay as they were.
TEST_F(AudioExtraction, Mp3SidecarTakesAFreeNameAndKeepsTheUsersFiles) {
  FakeFfmpeg fake(tmp.path());
  AppSettings settings;
  settings.ffmpeg_path = fake.path();
  fake.otherwise({.output_bytes = 100});
  std::ofstream(tmp.path() / "movie.mp3") << "mine";
  std::ofstream(tmp.path() / "movie_1.mp3") << "mine too";
  auto mp3 = write_mp3_sidecar(tmp.path() / "in.wav", tmp.path() / "movie.mp4", settings);
  ASSERT_TRUE(mp3) << mp3.error().display();
  EXPECT_EQ(*mp3, tmp.path() / "movie_2.mp3");
  EXPECT_EQ(std::filesystem::file_size(*mp3), 100u);
  EXPECT_EQ(read_all(tmp.path() / "movie.mp3"), "mine");
  EXPECT_EQ(read_all(tmp.path() / "movie_1.mp3"), "mine too");
  EXPECT_TRUE(test::files_starting_with(tmp.path(), "_temp_output_").empty());
}

std::string ffprobe_audio(const std::filesystem::path& file) {
  auto out = platform::run(platform::Command{"ffprobe",
                                             {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                              "stream=codec_name,sample_rate,channels", "-of", "csv=p=0",
                                              file.string()},
                                             platform::Stdio::Null,
                                             platform::Stdio::Capture,
                                             platform::Stdio::Capture});
  if (!out) return "ffprobe did not start";
  std::string text = out->stdout_bytes + out->stderr_bytes;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(AudioRealFfmpeg, ExtractsAStreamedMovieAndConvertsItToMp3) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.unset(kSourceDirVariable);
  auto wav = tmp.path() / "_temp_audio.wav";
  log::Capture logs;
  auto extracted = extract_audio(streamed_movie(), wav, AppSettings{});
  ASSERT_TRUE(extracted) << extracted.error().display();
  EXPECT_EQ(ffprobe_audio(wav), "pcm_s16le,48000,2");
  EXPECT_EQ(logs.count(log::Level::Info, "[Audio] Extracted via ffmpeg -> "), 1u);

  auto mp3 = write_mp3_sidecar(wav, tmp.path() / "movie.mp4", AppSettings{});
  ASSERT_TRUE(mp3) << mp3.error().display();
  EXPECT_EQ(ffprobe_audio(*mp3), "mp3,48000,2");
}

// The samples of the first channel of a 16-bit PCM WAV file, found by its "data" chunk (FFmpeg
// may write further chunks before it).
std::vector<std::int16_t> first_channel(const std::string& wav, std::uint16_t channels) {
  std::vector<std::int16_t> out;
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const auto size = static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 4]) |
                                                 static_cast<unsigned char>(wav[at + 5]) << 8 |
                                                 static_cast<unsigned char>(wav[at + 6]) << 16 |
                                                 static_cast<unsigned char>(wav[at + 7]) << 24);
    if (wav.compare(at, 4, "data") != 0) {
      at += 8 + size + (size & 1);
      continue;
    }
    const std::size_t end = std::min<std::size_t>(wav.size(), at + 8 + size);
    for (std::size_t i = at + 8; i + 2 * channels <= end; i += 2 * channels) {
      out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) |
                                              static_cast<unsigned char>(wav[i + 1]) << 8));
    }
    break;
  }
  return out;
}

// The tone's frequency from the rising zero crossings of the middle of the signal.
double dominant_frequency(const std::vector<std::int16_t>& samples, double rate) {
  const std::size_t begin = samples.size() / 4, end = samples.size() * 3 / 4;
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / static_cast<double>(last - first);
}

double ffprobe_duration(const std::filesystem::path& file) {
  auto out = platform::run(platform::Command{"ffprobe",
                                             {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                              file.string()},
                                             platform::Stdio::Null,
                                             platform::Stdio::Capture,
                                             platform::Stdio::Null});
  if (!out || !out->status.success()) return -1;
  return std::strtod(out->stdout_bytes.c_str(), nullptr);
}

// A movie with a one-second 440 Hz MP3 sound stream, as FFmpeg's own SWF writer makes it, and the
// same movie repacked as CWS and ZWS.
struct FfmpegMadeMovies {
  swf::Bytes fws, cws, zws;
};

FfmpegMadeMovies ffmpeg_made_sound_movies(const std::filesystem::path& dir) {
  auto path = dir / "tone.swf";
  auto made = platform::run(platform::Command{"ffmpeg",
                                              {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "sine=frequency=440:sample_rate=22050:duration=1", "-c:a",
                                               "libmp3lame", "-f", "swf", path.string()},
                                              platform::Stdio::Null,
                                              platform::Stdio::Null,
                                              platform::Stdio::Capture});
  EXPECT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : "ffmpeg did not start");
  auto fws = read_file_bytes(path);
  EXPECT_TRUE(fws);
  if (!fws) return {};
  auto parsed = swf::decompress(*fws);
  EXPECT_TRUE(parsed);
  if (!parsed) return {};
  SwfBuilder b;
  b.version(parsed->header.version)
      .stage(parsed->header.frame_size)
      .frame_rate(parsed->header.frame_rate)
      .frame_count(parsed->header.frame_count)
      .add_bytes(parsed->body);
  return {*fws, b.cws(), b.zws()};
}

class AudioFromFfmpegMadeMovies : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp());
    env.unset(kSourceDirVariable);
    env.set("TMPDIR", temp().string());
  }
  void TearDown() override { EXPECT_TRUE(std::filesystem::is_empty(temp())) << "a movie copy was left behind"; }
  std::filesystem::path temp() const { return tmp.path() / "temp"; }

  std::filesystem::path wav() const { return tmp.path() / "tone.wav"; }
  // Checks the length and pitch of what was extracted to wav().
  void expect_tone() {
    const auto wav = this->wav();
    EXPECT_EQ(ffprobe_audio(wav), "pcm_s16le,48000,2");
    EXPECT_NEAR(ffprobe_duration(wav), 1.0, 0.1);
    auto samples = first_channel(read_all(wav), 2);
    EXPECT_NEAR(dominant_frequency(samples, 48000), 440.0, 2.0);
    std::filesystem::remove(wav);
  }

  test::TempDir tmp;
  test::ScopedEnv env;
};

TEST_F(AudioFromFfmpegMadeMovies, Mp3StreamInEveryContainer) {
  auto movies = ffmpeg_made_sound_movies(tmp.path());
  const std::pair<const char*, const swf::Bytes*> rows[] = {
      {"FWS", &movies.fws}, {"CWS", &movies.cws}, {"ZWS", &movies.zws}};
  for (const auto& [name, movie] : rows) {
    SCOPED_TRACE(name);
    ASSERT_EQ(std::string(movie->begin(), movie->begin() + 3), name);
    auto extracted = extract_audio_ffmpeg(*movie, wav(), AppSettings{});
    ASSERT_TRUE(extracted) << extracted.error().display();
    expect_tone();
  }
}

TEST_F(AudioFromFfmpegMadeMovies, FfmpegOnlyAtTheSettingsPath) {
  auto movies = ffmpeg_made_sound_movies(tmp.path());
  AppSettings settings;
  settings.ffmpeg_path = test::program_on_path("ffmpeg");
  ASSERT_FALSE(settings.ffmpeg_path->empty());
  const std::string path = std::getenv("PATH");
  env.set("PATH", tmp.path().string());  // no ffmpeg here
  auto extracted = extract_audio(movies.zws, wav(), settings);
  // The native fallback cannot read MP3, so without the settings the sound is lost, and the
  // reason is that FFmpeg could not be run, not that the movie has none.
  auto failed = extract_audio(movies.zws, tmp.path() / "none.wav", AppSettings{});
  env.set("PATH", path);

  ASSERT_TRUE(extracted) << extracted.error().display();
  expect_tone();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::audio("Failed to run ffmpeg: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace kestrel
