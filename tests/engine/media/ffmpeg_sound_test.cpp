// Nellymoser through FFmpeg: many sounds in one run, cut back into sounds; long sounds read whole; failures of the run told from failures of a sound; a cancel that ends the run.

#include "engine/media/process_registry.h"
#include "engine/media/sound_decode.h"
#include "support/fake_ffmpeg.h"
#include "support/paths.h"
#include "support/sound_movies.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

std::vector<std::int16_t> pcm16(const DecodedSound& sound) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < sound.samples.size(); i += sound.channels) {
    out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(sound.samples[i], -1.0f, 1.0f) * 32767.0f)));
  }
  return out;
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += double{s} * s;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Coded packets of a sound FFmpeg made from `source` (a lavfi audio source) with `codec`, and
// the coding their FLV flags give.
struct CodedSound : test::FlvSound {
  swf::Bytes joined() const {
    swf::Bytes all;
    for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  SoundPackets spans() const { return {packets.begin(), packets.end()}; }
};

CodedSound encode(const std::string& source, const std::string& codec, const std::filesystem::path& dir) {
  return {test::ffmpeg_flv_sound(source, codec, dir)};
}

std::string sine(double frequency, std::uint32_t rate, double seconds) {
  return test::sine_source(frequency, rate, seconds);
}

// Silence with a one-second 440 Hz beep at `beep` seconds.
std::string beep_at(double beep, std::uint32_t rate, double seconds) {
  return "aevalsrc='if(between(t," + std::to_string(beep) + "," + std::to_string(beep + 1) +
         "),0.5*sin(2*PI*440*t),0)':s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

// The real FFmpeg behind a script that counts its runs.
class CountedFfmpeg {
 public:
  explicit CountedFfmpeg(const std::filesystem::path& dir) : dir_(dir) {
    test::write_text(dir / "ffmpeg", "#!/bin/sh\necho \"$*\" >> \"" + (dir / "runs").string() + "\"\nexec \"" +
                                         test::program_on_path("ffmpeg").string() + "\" \"$@\"\n");
    std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
    settings.ffmpeg_path = dir / "ffmpeg";
  }
  std::size_t runs() const {
    const std::string text = test::read_text(dir_ / "runs");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  AppSettings settings;

 private:
  std::filesystem::path dir_;
};

// A two-minute Nellymoser sound comes back whole: its length, and the beep where it was put
// (the capture that kept only the newest 16 MiB lost the first 66 s and played the rest early).
TEST(FfmpegSound, TwoMinuteSoundsComeBackWholeAndInTime) {
  test::TempDir tmp;
  struct Row {
    const char* name;
    const char* codec;
    std::uint32_t rate;
  };
  for (const Row& row :
       {Row{"Nellymoser 8 kHz", "nellymoser", 8000}, Row{"Nellymoser 44.1 kHz", "nellymoser", 44100}}) {
    SCOPED_TRACE(row.name);
    const CodedSound sound = encode(beep_at(90, row.rate, 120), row.codec, tmp.path());
    ASSERT_FALSE(sound.packets.empty());
    const SoundPackets spans = sound.spans();
    auto many = decode_many_with_ffmpeg(sound.coding, std::span(&spans, 1), AppSettings{}, nullptr);
    ASSERT_EQ(many.size(), 1u);
    ASSERT_TRUE(many[0]) << many[0].error().text;
    std::vector<DecodedSound> decoded = {*many[0]};
    // As a DefineSound: its data in one piece.
    auto whole = decode_sound(sound.coding, sound.joined(), static_cast<std::uint32_t>(120 * row.rate), AppSettings{});
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->frames(), 120u * row.rate);
    decoded.push_back(std::move(*whole));
    for (const DecodedSound& d : decoded) {
      EXPECT_EQ(d.rate, row.rate);
      EXPECT_EQ(d.channels, 1);
      EXPECT_NEAR(static_cast<double>(d.frames()) / d.rate, 120.0, 0.05);
      const auto samples = pcm16(d);
      const auto onsets = test::onsets(samples, d.rate);
      ASSERT_EQ(onsets.size(), 1u);
      EXPECT_NEAR(onsets[0], 90.0, 0.03);
      EXPECT_NEAR(test::loud_seconds(samples, d.rate), 1.0, 0.05);
      EXPECT_NEAR(test::dominant_frequency(samples, d.rate, 90 * d.rate + d.rate / 10, 91 * d.rate - d.rate / 10),
                  440.0, 6.0);
    }
  }
}

// Sounds of one coding share one run, and each comes back at its own length and tone, as it
// sounds decoded alone; a sound without data, and a packet short of a whole block, hold none.
TEST(FfmpegSound, ManyNellymoserSoundsShareOneRunAndAreCutRight) {
  test::TempDir tmp;
  CountedFfmpeg ffmpeg(tmp.path());
  const double tones[] = {440, 660, 880, 550};
  const double lengths[] = {0.3, 0.5, 0.2, 1.0};
  std::vector<CodedSound> coded;
  for (int i = 0; i < 4; ++i) coded.push_back(encode(sine(tones[i], 22050, lengths[i]), "nellymoser", tmp.path()));
  const SoundCoding coding = coded[0].coding;
  ASSERT_EQ(coding.format, 6);
  const std::uint8_t short_packet[30] = {};
  std::vector<SoundPackets> sounds;
  for (const auto& c : coded) sounds.push_back(c.spans());
  sounds.insert(sounds.begin() + 2, SoundPackets{});                  // no data
  sounds[1].insert(sounds[1].begin() + 3, SoundBytes(short_packet));  // a packet of no whole block
  const std::vector<DecodeResult> got = decode_many_with_ffmpeg(coding, sounds, ffmpeg.settings, nullptr);
  EXPECT_EQ(ffmpeg.runs(), 1u);
  ASSERT_EQ(got.size(), sounds.size());
  for (std::size_t i = 0; i < sounds.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i]) << got[i].error().text;
    EXPECT_EQ(got[i]->rate, 22050u);
    EXPECT_EQ(got[i]->channels, 1);
    std::size_t blocks = 0;
    for (SoundBytes p : sounds[i]) blocks += p.size() / 64;
    EXPECT_EQ(got[i]->frames(), blocks * 256);
  }
  EXPECT_TRUE(got[2]->samples.empty());
  const std::size_t tone_of[] = {0, 1, 3, 4};  // the answers that are tones
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(tones[t]);
    const DecodedSound& d = *got[tone_of[t]];
    EXPECT_NEAR(test::dominant_frequency(pcm16(d), d.rate), tones[t], 3.0);
    // Decoded alone the sound is the same, up to the decoder's noise fill: nothing of the sound
    // before it leaks into its start.
    auto alone = decode_with_ffmpeg(coding, sounds[tone_of[t]], AppSettings{});
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->samples.size(), d.samples.size());
    float most = 0;
    for (std::size_t i = 0; i < d.samples.size(); ++i)
      most = std::max(most, std::abs(alone->samples[i] - d.samples[i]));
    EXPECT_LT(most, 0.01f);
  }
}

// A mono Nellymoser sound plays at the level of the same tone as PCM: mono stays mono, and the
// track spreads it to both channels at full level (FFmpeg's stereo up-mix was 3 dB low).
TEST(FfmpegSound, MonoNellymoserPlaysAtTheLevelOfPcm) {
  test::TempDir tmp;
  const auto tone = test::tone(440, 22050, 1.0);
  DecodedSound pcm{.samples = {}, .rate = 22050, .channels = 1};
  for (std::int16_t s : tone) pcm.samples.push_back(s / 32768.0f);
  // The same tone (16000 of full scale) coded by FFmpeg.
  const CodedSound coded = encode("aevalsrc='16000/32768*sin(2*PI*440*t)':s=22050:d=1", "nellymoser", tmp.path());
  auto nelly = decode_sound(coded.coding, coded.joined(), 22050, AppSettings{});
  ASSERT_TRUE(nelly) << nelly.error().text;
  EXPECT_EQ(nelly->channels, 1);
  auto pcm_track = to_track_format(pcm);
  auto nelly_track = to_track_format(*nelly);
  ASSERT_TRUE(pcm_track && nelly_track);
  // The middle of each, away from the codec's start and end.
  const auto middle = [](const std::vector<float>& t) { return std::span(t).subspan(t.size() / 4, t.size() / 2); };
  const double db = 20 * std::log10(rms(middle(*nelly_track)) / rms(middle(*pcm_track)));
  RecordProperty("level_db", std::to_string(db));
  EXPECT_NEAR(db, 0.0, 0.5);
}

// What fails the run fails every sound of it, marked as an outside cause; a sound FFmpeg cannot
// decode is not outside. More samples than a sound holds is an error, not a cut.
TEST(FfmpegSound, RunFailuresAnswerEverySoundAndSayWhetherTheCauseIsOutside) {
  test::TempDir tmp;
  const CodedSound coded = encode(sine(440, 22050, 0.2), "nellymoser", tmp.path());
  const std::vector<SoundPackets> sounds = {coded.spans(), coded.spans(), coded.spans()};
  std::filesystem::create_directories(tmp.path() / "fake");
  test::FakeFfmpeg fake(tmp.path() / "fake");
  struct Row {
    const char* name;
    test::FakeReply reply;
    bool system;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"killed", {.kill_signal = 9}, true, "signal: 9 (SIGKILL)"},
      {"cannot decode", {.stderr_text = "Invalid data found", .exit_code = 1}, false, "Invalid data found"},
      {"answers too much", {.stdout_text = std::string(1 << 20, 'x')}, false, "more samples than the sound holds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.otherwise(row.reply);
    AppSettings settings;
    settings.ffmpeg_path = fake.path();
    const auto got = decode_many_with_ffmpeg(coded.coding, sounds, settings, nullptr);
    ASSERT_EQ(got.size(), 3u);
    for (const DecodeResult& r : got) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().system, row.system);
      EXPECT_NE(r.error().text.find(row.text), std::string::npos) << r.error().text;
    }
  }
  {
    SCOPED_TRACE("ffmpeg cannot be started");
    AppSettings settings;
    settings.ffmpeg_path = tmp.path() / "not-executable";
    test::write_text(*settings.ffmpeg_path, "");
    for (const DecodeResult& r : decode_many_with_ffmpeg(coded.coding, sounds, settings, nullptr)) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().system);
      EXPECT_NE(r.error().text.find("Failed to run ffmpeg"), std::string::npos) << r.error().text;
    }
  }
  {
    SCOPED_TRACE("the packets cannot be written");
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("TMPDIR", (tmp.path() / "no-such-folder").c_str(), 1);
    const auto got = decode_many_with_ffmpeg(coded.coding, sounds, AppSettings{}, nullptr);
    if (before != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    for (const DecodeResult& r : got) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().system);
      EXPECT_NE(r.error().text.find("cannot write its packets"), std::string::npos) << r.error().text;
    }
  }
}

// A cancel ends a decoder that hangs at once: the answer comes within 0.2 s, and the FFmpeg
// process is gone (killed and reaped, out of the registry).
TEST(FfmpegSound, ACancelKillsTheDecoder) {
  test::TempDir tmp;
  const CodedSound coded = encode(sine(440, 22050, 0.2), "nellymoser", tmp.path());
  const std::vector<SoundPackets> sounds = {coded.spans(), coded.spans()};
  std::filesystem::create_directories(tmp.path() / "fake");
  test::FakeFfmpeg fake(tmp.path() / "fake");
  fake.otherwise({.stdout_text = "1234", .sleep_secs = 60});
  AppSettings settings;
  settings.ffmpeg_path = fake.path();
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    set_at = std::chrono::steady_clock::now();
    stop = true;
  });
  const auto got = decode_many_with_ffmpeg(coded.coding, sounds, settings, &stop);
  const auto answered = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(answered - set_at, 200ms);
  for (const DecodeResult& r : got) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().system);
    EXPECT_EQ(r.error().text, "Cancelled by user");
  }
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_EQ(::kill(static_cast<pid_t>(fake.pids()[0]), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(registered_ffmpeg_pids().empty());
}

}  // namespace
}  // namespace kestrel
