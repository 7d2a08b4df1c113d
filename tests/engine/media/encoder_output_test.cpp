// What the files hold as a player reads them, through the Encoder and the real FFmpeg: GIF frames
// after a full-frame flash, the frame shown at each moment of a changed rate, colours at HD and
// SD sizes, FLV's sample rate and the sound against the picture in every container.

#include "engine/media/audio.h"
#include "engine/media/encoder.h"
#include "engine/media/encoder_args.h"
#include "support/av_sync.h"
#include "support/paths.h"
#include "support/real_ffmpeg.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

std::string probe(const fs::path& file, const std::string& stream, const std::string& entries) {
  auto out = platform::run(platform::Command{
      "ffprobe",
      {"-v", "error", "-select_streams", stream, "-show_entries", entries, "-of", "csv=p=0", file.string()},
      platform::Stdio::Null,
      platform::Stdio::Capture,
      platform::Stdio::Capture});
  if (!out) return "ffprobe did not start";
  std::string text = out->stdout_bytes + out->stderr_bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
  return text;
}

// A flat frame of one colour.
std::vector<std::byte> flat_frame(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::byte> f(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.size(); i += 4) {
    f[i] = std::byte{r};
    f[i + 1] = std::byte{g};
    f[i + 2] = std::byte{b};
    f[i + 3] = std::byte{255};
  }
  return f;
}

// Frame i of a movie whose frames tell their index: grey level i * 3 (the test movies stay below
// 85 frames), with a small red square moving along the top so that neighbours differ locally too.
std::vector<std::byte> indexed_frame(std::uint32_t w, std::uint32_t h, std::uint32_t i) {
  const auto level = static_cast<std::uint8_t>(i * 3);
  auto f = flat_frame(w, h, level, level, level);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = (i * 2) % (w - 4); x < (i * 2) % (w - 4) + 4; ++x) {
      std::byte* px = f.data() + (std::size_t{y} * w + x) * 4;
      px[0] = std::byte{255};
      px[1] = px[2] = std::byte{0};
    }
  }
  return f;
}

// The decoded frames of the first video stream as RGB24, in presentation order. `matrix` names
// the YUV matrix to read an untagged file with (a tagged one is read with its own).
std::vector<std::vector<std::uint8_t>> decoded_frames(const fs::path& file, std::uint32_t w, std::uint32_t h,
                                                      const char* matrix = "bt601") {
  auto out = test::run_ffmpeg({"-v", "error", "-i", file.string(), "-map", "0:v:0", "-vsync", "passthrough", "-vf",
                               fmt::format("scale=in_color_matrix={}:in_range=tv", matrix), "-f", "rawvideo",
                               "-pix_fmt", "rgb24", "-"});
  std::vector<std::vector<std::uint8_t>> frames;
  const std::size_t size = std::size_t{w} * h * 3;
  for (std::size_t at = 0; at + size <= out.stdout_bytes.size(); at += size) {
    frames.emplace_back(out.stdout_bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        out.stdout_bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  return frames;
}

Status encode(const EncoderConfig& config, std::uint32_t frames,
              const std::function<std::vector<std::byte>(std::uint32_t)>& frame_at) {
  auto encoder = Encoder::create(config, AppSettings{});
  if (!encoder) return std::unexpected(encoder.error());
  for (std::uint32_t i = 0; i < frames; ++i) KESTREL_TRY(encoder->write_frame(frame_at(i)));
  return encoder->finish();
}

class EncoderOutput : public ::testing::Test {
 protected:
  EncoderConfig config(OutputFormat format, const std::string& name, std::uint32_t w, std::uint32_t h,
                       double fps) const {
    EncoderConfig c;
    c.format = format;
    c.width = w;
    c.height = h;
    c.input_fps = c.output_fps = fps;
    c.quality = 100;
    c.output_path = tmp.path() / name;
    return c;
  }
  test::TempDir tmp;
};

// Black frames with a moving mark, one white full-frame flash, black again: every frame after the
// flash is black again where nothing moves (the GIF encoder's differencing kept the flash there).
TEST_F(EncoderOutput, GifFramesAfterAFullFrameFlashAreNotLeftOver) {
  constexpr std::uint32_t kW = 64, kH = 48, kFrames = 40, kFlash = 12;
  auto c = config(OutputFormat::Gif, "flash.gif", kW, kH, 20);
  ASSERT_TRUE(encode(c, kFrames, [](std::uint32_t i) {
    if (i == kFlash) return flat_frame(kW, kH, 255, 255, 255);
    return indexed_frame(kW, kH, 0);  // black with the mark
  }));
  auto frames = decoded_frames(c.output_path, kW, kH);
  ASSERT_EQ(frames.size(), kFrames);
  std::vector<std::uint32_t> stale;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const std::uint8_t centre = frames[i][(std::size_t{kH / 2} * kW + kW / 2) * 3];
    if ((i == kFlash) != (centre > 128)) stale.push_back(i);
  }
  EXPECT_TRUE(stale.empty()) << stale.size() << " frames wrong, the first " << stale.front();
}

// At a changed rate the frame shown at time t of a silent output is the movie's frame at t:
// output frame k is input frame floor(k × in / out), and the count is the duration times the new
// rate.
TEST_F(EncoderOutput, AChangedRateShowsTheMoviesFrameOfEachMoment) {
  struct Row {
    OutputFormat format;
    const char* name;
    double in, out;
    std::uint32_t frames, expected_frames;
  } rows[] = {
      {OutputFormat::Mp4, "slower.mp4", 20, 12, 80, 48},
      {OutputFormat::Mp4, "faster.mp4", 20, 30, 80, 120},
      {OutputFormat::Mpeg, "mpeg.mpeg", 31, 30, 62, 60},
      {OutputFormat::Gif, "gif.gif", 60, 50, 84, 70},
  };
  constexpr std::uint32_t kW = 64, kH = 48;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = config(row.format, row.name, kW, kH, row.in);
    c.output_fps = row.out;
    ASSERT_TRUE(encode(c, row.frames, [](std::uint32_t i) { return indexed_frame(kW, kH, i); }));
    auto frames = decoded_frames(c.output_path, kW, kH);
    EXPECT_EQ(frames.size(), row.expected_frames);
    std::vector<std::string> wrong;
    for (std::uint32_t k = 0; k < frames.size(); ++k) {
      const auto shown = static_cast<std::uint32_t>(std::floor(k * row.in / row.out + 1e-9));
      // The grey of the bottom-right corner, three levels per input frame.
      const int grey = frames[k][(std::size_t{kH - 1} * kW + kW - 1) * 3 + 1];
      if (std::abs(grey - static_cast<int>(shown * 3)) > 1)
        wrong.push_back(fmt::format("frame {} shows {} for {}", k, grey / 3.0, shown));
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " frames show another moment, e.g. " << wrong.front();
  }
}

// Pure colours come back as they went in, read as a player reads the file: with its own tags
// where it has them, else with the matrix players assume for its size (BT.709 at HD).
TEST_F(EncoderOutput, PureColoursStayPureAtHdAndSdAndTheFileSaysHow) {
  struct Format {
    OutputFormat format;
    const char* extension;
    bool tagged;
  } formats[] = {
      {OutputFormat::Mp4, "mp4", true},  {OutputFormat::Flv, "flv", true},  {OutputFormat::ThreeGp, "3gp", true},
      {OutputFormat::Mkv, "mkv", true},  {OutputFormat::Mov, "mov", true},  {OutputFormat::Mpeg, "mpeg", true},
      {OutputFormat::Avi, "avi", false}, {OutputFormat::Wmv, "wmv", false},
  };
  struct Size {
    std::uint32_t w, h;
  } sizes[] = {{1280, 720}, {400, 300}};
  for (const auto& size : sizes) {
    const bool hd = size.w >= 1280;
    for (const auto& f : formats) {
      SCOPED_TRACE(fmt::format("{} {}x{}", f.extension, size.w, size.h));
      auto c = config(f.format, fmt::format("green{}.{}", size.w, f.extension), size.w, size.h, 25);
      // Quadrants: green, red, blue, white.
      ASSERT_TRUE(encode(c, 3, [&](std::uint32_t) {
        auto px = flat_frame(size.w, size.h, 0, 255, 0);
        for (std::uint32_t y = 0; y < size.h; ++y) {
          for (std::uint32_t x = 0; x < size.w; ++x) {
            const bool right = x >= size.w / 2, bottom = y >= size.h / 2;
            std::byte* p = px.data() + (std::size_t{y} * size.w + x) * 4;
            const std::uint8_t rgb[4][3] = {{0, 255, 0}, {255, 0, 0}, {0, 0, 255}, {255, 255, 255}};
            const auto& q = rgb[(bottom ? 2 : 0) + (right ? 1 : 0)];
            p[0] = std::byte{q[0]};
            p[1] = std::byte{q[1]};
            p[2] = std::byte{q[2]};
          }
        }
        return px;
      }));
      const std::string tags =
          probe(c.output_path, "v:0", "stream=color_space,color_primaries,color_transfer,color_range");
      if (f.tagged) {
        EXPECT_EQ(tags, hd ? "tv,bt709,bt709,bt709" : "tv,smpte170m,bt709,bt709");
      }
      const char* matrix = f.tagged ? "auto" : (hd ? "bt709" : "bt601");
      auto frames = decoded_frames(c.output_path, size.w, size.h, matrix);
      ASSERT_FALSE(frames.empty());
      auto at = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = frames[1].data() + (std::size_t{y} * size.w + x) * 3;
        return fmt::format("{},{},{}", p[0] / 8, p[1] / 8, p[2] / 8);  // within 8 levels
      };
      EXPECT_EQ(at(size.w / 4, size.h / 4), "0,31,0");
      EXPECT_EQ(at(3 * size.w / 4, size.h / 4), "31,0,0");
      EXPECT_EQ(at(size.w / 4, 3 * size.h / 4), "0,0,31");
    }
  }
}

// A WAV of silence with a 1 kHz burst from `onset` seconds on, 48 kHz stereo like the run's.
fs::path write_burst(const fs::path& dir, double onset, double length) {
  PcmAudio pcm;
  pcm.sample_rate = 48000;
  pcm.channels = 2;
  const auto total = static_cast<std::size_t>(length * 48000);
  for (std::size_t i = 0; i < total; ++i) {
    const double t = static_cast<double>(i) / 48000;
    const float s = t >= onset && t < onset + 0.1 ? 0.6f * static_cast<float>(std::sin(2 * M_PI * 1000 * t)) : 0.0f;
    pcm.samples.push_back(s);
    pcm.samples.push_back(s);
  }
  auto path = dir / "burst.wav";
  EXPECT_TRUE(write_wav(pcm, path));
  return path;
}

// A blink and a sound at the same moment of the movie meet within half a frame in every
// container with sound, and FLV carries its MP3 at 44.1 kHz, the rate its header can say.
TEST_F(EncoderOutput, SoundMeetsThePictureWithinHalfAFrameInEveryContainer) {
  const auto wav = write_burst(tmp.path(), 1.0, 3.0);
  struct Row {
    OutputFormat format;
    const char* extension;
    double fps;
  } rows[] = {
      {OutputFormat::Mp4, "mp4", 30},     {OutputFormat::Avi, "avi", 30},      {OutputFormat::Avi, "avi", 24},
      {OutputFormat::Wmv, "wmv", 30},     {OutputFormat::Wmv, "wmv", 24},      {OutputFormat::Mov, "mov", 30},
      {OutputFormat::Flv, "flv", 30},     {OutputFormat::Mkv, "mkv", 30},      {OutputFormat::Mpeg, "mpeg", 25},
      {OutputFormat::ThreeGp, "3gp", 30}, {OutputFormat::AviAlpha, "avi", 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.extension, row.fps));
    auto c = config(row.format, fmt::format("sync{}.{}", row.fps, row.extension), 64, 48, row.fps);
    c.audio_path = wav;
    c.duration_secs = 3.0;
    const auto blink_frame = static_cast<std::uint32_t>(row.fps);  // at 1 s
    ASSERT_TRUE(encode(c, 3 * blink_frame, [&](std::uint32_t i) {
      const std::uint8_t v = i == blink_frame ? 255 : 0;
      return flat_frame(64, 48, v, v, v);
    }));
    const test::AvMoments m = test::blink_and_sound(c.output_path);
    ASSERT_GE(m.blink, 0.0);
    ASSERT_GE(m.sound, 0.0);
    EXPECT_NEAR(m.sound - m.blink, 0.0, 0.5 / row.fps) << "blink " << m.blink << " s, sound " << m.sound << " s";
    if (row.format == OutputFormat::Flv) {
      EXPECT_EQ(probe(c.output_path, "a:0", "stream=codec_name,sample_rate"), "mp3,44100");
    }
  }
}

}  // namespace
}  // namespace kestrel
