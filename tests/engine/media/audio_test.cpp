/*
 * Exercises writing sound as WAV, whole or chunk by chunk, and turning a WAV into an MP3 beside a
 * video through FFmpeg. Most conversion tests run a fake FFmpeg that is given its reply first,
 * then called through the settings' path, and finally asked which calls it received. That makes
 * exit codes, signals, full disks and empty outputs repeatable. One test runs the real FFmpeg and
 * ffprobe and so needs both installed. The conversion tests also check what is left on disk, as
 * temporary files must vanish and the user's files must survive.
 */
#include "engine/media/audio.h"

#include "platform/process.h"
#include "support/fake_ffmpeg.h"
#include "support/paths.h"
#include "support/run_fixtures.h"
#include "support/sound_movies.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>

namespace kestrel {
namespace {

using test::FakeFfmpeg;
using test::FakeReply;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// WAV stores numbers with the low byte first. Shifting instead of copying memory gives that order
// on any machine.
std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16));
}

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
  // Five samples of 2 bytes make 10 data bytes, and the RIFF size adds 36 bytes of header. The
  // byte rate is 22050 · 1 · 2 = 44100 and the frame size is 2.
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

TEST(AudioConversion, Mp3ConversionThroughTheSettingsPath) {
  test::TempDir tmp;
  FakeFfmpeg fake(tmp.path());
  AppSettings settings;
  settings.ffmpeg_path = fake.path();
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;
  };
  // FFmpeg's own words are trimmed and used when there are any; without them the exit code is
  // named, and a signal is named even when there is text. A full disk is recognised from the text
  // and gets a message with the folder. The successful row has to stay last, because the movie.mp3
  // it leaves would break the later checks that no such file exists.
  const std::vector<Case> cases = {
      {"empty MP3", {.output_bytes = 0}, "ffmpeg produced empty MP3"},
      {"failed", {.stderr_text = "\nno lame\n", .exit_code = 2}, "ffmpeg MP3 encode failed: no lame"},
      {"failed without a word", {.exit_code = 1}, "ffmpeg MP3 encode failed: exit code: 1"},
      {"killed",
       {.stderr_text = "Press [q] to stop\n", .kill_signal = SIGKILL},
       "ffmpeg MP3 encode failed: signal: 9 (SIGKILL): Press [q] to stop"},
      {"disk full at the end",
       {.stderr_text = "Error writing trailer of x.mp3: No space left on device\n", .output_bytes = 100},
       "No space left on device: FFmpeg could not write the MP3 in " + tmp.path().string() +
           " (Error writing trailer of x.mp3: No space left on device)"},
      {"written", {.output_bytes = 100}, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    fake.otherwise(row.reply);
    // The test does not write in.wav, as the fake's reply alone decides the outcome. The MP3's
    // name comes from the video, not from the WAV.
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
  // The temporary name has a changing part in the middle, so only the command's beginning and its
  // .mp3 ending can be compared. FFmpeg picks the output format from that ending.
  const std::string head = fmt::format("-y -i {} -vn -codec:a libmp3lame -b:a 192k -loglevel warning {}",
                                       (tmp.path() / "in.wav").string(), (tmp.path() / "_temp_output_").string());
  EXPECT_TRUE(last.starts_with(head)) << last;
  EXPECT_TRUE(last.ends_with(".mp3")) << last;

  settings.ffmpeg_path = tmp.path() / "not-executable.txt";
  // A file created this way has no execute permission, so starting it fails with errno 13 before
  // any FFmpeg output could exist.
  std::ofstream(*settings.ffmpeg_path) << "x";
  auto failed = convert_wav_to_mp3(tmp.path() / "in.wav", tmp.path() / "o.mp3", settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::audio("Failed to run ffmpeg for MP3: Permission denied (os error 13)"));
}

// The sidecar never replaces a file: with movie.mp3 and movie_1.mp3 already there (the user's),
// it becomes movie_2.mp3 and both stay as they were.
// The check that the MP3 holds the whole sound is part of the conversion: when it cannot run,
// the conversion fails as an audio failure.
TEST(AudioConversion, AnOutputCheckThatCannotRunIsAnAudioFailure) {
  test::TempDir tmp;
  PcmAudio sound;
  sound.samples.assign(44100 * 2, 0.0f);
  ASSERT_TRUE(write_wav(sound, tmp.path() / "in.wav"));
  FakeFfmpeg fake(tmp.path());
  // The two replies separate the two runs: the one whose arguments contain -progress is the check
  // and fails, and the encoding run gets the ordinary reply with 100 bytes. The error must
  // therefore come from the check, although the MP3 was produced.
  fake.on("-progress", {.stderr_text = "cannot open it", .exit_code = 1}).otherwise({.output_bytes = 100});
  AppSettings settings;
  settings.ffmpeg_path = fake.path();
  auto converted = convert_wav_to_mp3(tmp.path() / "in.wav", tmp.path() / "out.mp3", settings);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().kind(), AppError::Kind::Audio) << converted.error().display();
  EXPECT_TRUE(converted.error().display().starts_with("Audio error: Output check failed: "))
      << converted.error().display();
  EXPECT_EQ(fake.calls_with("-progress").size(), 1u);
}

TEST(AudioConversion, Mp3SidecarTakesAFreeNameAndKeepsTheUsersFiles) {
  test::TempDir tmp;
  FakeFfmpeg fake(tmp.path());
  AppSettings settings;
  settings.ffmpeg_path = fake.path();
  fake.otherwise({.output_bytes = 100});
  // With movie.mp3 and movie_1.mp3 taken, the first free name is movie_2.mp3. The different
  // contents show afterwards whether either file was touched.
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

// Returns codec, sample rate and channel count as one line, such as "mp3,48000,2". Error output is
// appended, so a failed probe shows its reason in the comparison that fails.
std::string ffprobe_audio(const std::filesystem::path& file) {
  auto out =
      platform::run(platform::Command{"ffprobe",
                                      {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                       "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", file.string()},
                                      platform::Stdio::Null,
                                      platform::Stdio::Capture,
                                      platform::Stdio::Capture});
  if (!out) return "ffprobe did not start";
  std::string text = out->stdout_bytes + out->stderr_bytes;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A WAV of a 440 Hz tone converts to a 48 kHz stereo MP3 through the real FFmpeg.
TEST(AudioRealFfmpeg, ConvertsATrackToMp3) {
  test::TempDir tmp;
  PcmAudio audio;
  audio.sample_rate = 48000;
  audio.channels = 2;
  for (std::int16_t s : test::tone(440, 48000, 1.0, true)) audio.samples.push_back(s / 32768.0f);
  const auto wav = tmp.path() / "_temp_audio.wav";
  ASSERT_TRUE(write_wav(audio, wav));
  // Probing the WAV first shows whether a fault lies in writing the sound or in the conversion
  // after it.
  EXPECT_EQ(ffprobe_audio(wav), "pcm_s16le,48000,2");
  // Default settings name no fake, so the installed FFmpeg is run.
  auto mp3 = write_mp3_sidecar(wav, tmp.path() / "movie.mp4", AppSettings{});
  ASSERT_TRUE(mp3) << mp3.error().display();
  EXPECT_EQ(ffprobe_audio(*mp3), "mp3,48000,2");
}

// The track is written in chunks: a fill that fails ends the file with its error, and every
// chunk's samples land where they belong.
TEST(WavWriter, ChunkedFill) {
  test::TempDir tmp;
  const auto path = tmp.path() / "chunks.wav";
  const std::uint64_t count = 250'000;  // more than two chunks
  // The position passed to the callback counts single samples over the whole track, not frames or
  // samples within the chunk. Even positions are the left channel and odd ones the right, so a
  // chunk given a wrong offset would mix them up.
  ASSERT_TRUE(write_wav_stream(path, 2, 48000, count, [](std::uint64_t at, std::span<float> out) -> Status {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ((at + i) % 2 == 0 ? 0.5f : -0.25f);
    return {};
  }));
  const auto left = test::wav_channel(path, 0), right = test::wav_channel(path, 1);
  // Two channels share the 250000 samples, which makes 125000 each. The values are cut, not
  // rounded: 0.5 · 32767 = 16383.5 gives 16383, and -0.25 · 32767 = -8191.75 gives -8191.
  ASSERT_EQ(left.size(), count / 2);
  EXPECT_EQ(left.front(), 16383);
  EXPECT_EQ(left.back(), 16383);
  EXPECT_EQ(right.back(), -8191);
  // The first chunk is accepted and a later one fails, so the error has to come back unchanged
  // from the middle of the writing.
  auto failed = write_wav_stream(path, 2, 48000, count, [](std::uint64_t at, std::span<float>) -> Status {
    if (at > 0) return std::unexpected(AppError::audio("stopped"));
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::audio("stopped"));
}

}  // namespace
}  // namespace kestrel
