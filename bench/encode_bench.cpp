// The Encoder against FFmpeg alone: the same frames, the same FFmpeg arguments, once through
// the Encoder (create, every frame written to its pipe, finish with the validation run) and
// once by FFmpeg reading them from a raw file written beforehand. The two are run alternately
// three times and the medians compared; a ratio near 1 means the pipe and the Encoder cost
// nothing beside the encoding itself.
//
//   encode_bench [--frames N] [--size WxH] [--format F]      (default 300, 1280x720, mp4)
//
// Hardware-encoder detection runs once before timing (the program pays it once per process)
// and its time is reported on its own line.

#include "bench_support.h"
#include "engine/media/encoder.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_failure.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/media/hardware_encoders.h"
#include "model/format_traits.h"
#include "model/wire_name.h"
#include "platform/process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrel;
namespace fs = std::filesystem;

constexpr std::size_t kRingFrames = 8;
constexpr int kRounds = 3;

struct Options {
  unsigned long frames = 300;
  std::uint32_t width = 1280, height = 720;
  std::string format = "mp4";
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string_view value = argv[++i];
    if (arg == "--frames") {
      o.frames = std::strtoul(std::string(value).c_str(), nullptr, 10);
    } else if (arg == "--size") {
      unsigned w = 0, h = 0;
      if (std::sscanf(std::string(value).c_str(), "%ux%u", &w, &h) != 2) return false;
      o.width = w & ~1u;
      o.height = h & ~1u;
    } else if (arg == "--format") {
      o.format = value;
    } else {
      return false;
    }
  }
  return o.frames > 0 && o.width >= 2 && o.height >= 2 && o.width <= 7680 && o.height <= 4320;
}

// A ring of frames of a moving pattern: diagonal bands and a bright square that travels.
std::vector<std::vector<std::byte>> make_ring(std::uint32_t w, std::uint32_t h) {
  std::vector<std::vector<std::byte>> ring(kRingFrames, std::vector<std::byte>(std::size_t{w} * h * 4));
  for (std::size_t f = 0; f < ring.size(); ++f) {
    std::byte* px = ring[f].data();
    const std::uint32_t sq = static_cast<std::uint32_t>(f * w / kRingFrames);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x, px += 4) {
        const bool in_square = x >= sq && x < sq + h / 4 && y >= h / 3 && y < h / 3 + h / 4;
        px[0] = std::byte(in_square ? 250 : (x + y + f * 12) & 0xff);
        px[1] = std::byte(in_square ? 240 : (x * 2 - f * 7) & 0xff);
        px[2] = std::byte(in_square ? 20 : (y * 3 + f * 5) & 0xff);
        px[3] = std::byte{0xff};
      }
    }
  }
  return ring;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "encode_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: encode_bench [--frames N] [--size WxH] [--format F] (up to 7680x4320)\n");
    return 2;
  }
  auto format = from_wire_name<OutputFormat>(o.format);
  if (!format) return fail("unknown format " + o.format);
  const FormatTraits& traits = format_traits(*format);
  if (traits.kind != OutputKind::Video) return fail(o.format + " is not a video format or GIF");
  const std::string extension(traits.extension);

  const AppSettings settings;
  const fs::path ffmpeg = resolve_ffmpeg_path(settings);
  const fs::path dir = fs::temp_directory_path() / fmt::format("encode_bench_{}", ::getpid());
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  EncoderConfig config;
  config.format = *format;
  config.width = o.width;
  config.height = o.height;
  config.output_path = dir / ("encoder." + extension);

  const auto ring = make_ring(o.width, o.height);

  auto t0 = bench::Clock::now();
  const EncoderCapabilities caps = encoder_capabilities(ffmpeg);
  std::printf("encode_bench: hardware encoder detection %.3f s (once per process)\n", bench::seconds_since(t0));
  (void)caps;

  // The raw input of FFmpeg alone: the same frames, in the same order, written before timing.
  const fs::path raw = dir / "frames.rgba";
  {
    std::FILE* f = std::fopen(raw.c_str(), "wb");
    if (!f) return fail("cannot write " + raw.string());
    for (unsigned long i = 0; i < o.frames; ++i) {
      const auto& frame = ring[i % ring.size()];
      if (std::fwrite(frame.data(), 1, frame.size(), f) != frame.size()) {
        std::fclose(f);
        return fail("cannot write " + raw.string());
      }
    }
    if (std::fclose(f) != 0) return fail("cannot write " + raw.string());
  }
  EncoderConfig alone_config = config;
  alone_config.output_path = dir / ("alone." + extension);
  ArgList alone_args = build_ffmpeg_args(alone_config, ffmpeg, false);
  auto input = std::find(alone_args.begin(), alone_args.end(), "pipe:0");
  if (input == alone_args.end()) return fail("the encoder's arguments read no pipe");
  *input = raw.string();

  std::vector<double> encoder_secs, alone_secs;
  std::string encoder_name;
  for (int round = 0; round < kRounds; ++round) {
    t0 = bench::Clock::now();
    auto encoder = Encoder::create(config, settings);
    if (!encoder) return fail(encoder.error().display());
    for (unsigned long i = 0; i < o.frames; ++i) {
      if (auto written = encoder->write_frame(ring[i % ring.size()]); !written) return fail(written.error().display());
    }
    if (auto finished = encoder->finish(); !finished) return fail(finished.error().display());
    encoder_secs.push_back(bench::seconds_since(t0));
    encoder_name = encoder->encoder_name();

    t0 = bench::Clock::now();
    auto run = platform::run(platform::Command{ffmpeg.string(), alone_args, platform::Stdio::Null,
                                               platform::Stdio::Capture, platform::Stdio::Capture});
    if (!run) return fail("ffmpeg alone did not start: " + os_error_text(run.error()));
    if (!run->status.success()) return fail("ffmpeg alone failed: " + stderr_tail(run->stderr_bytes));
    alone_secs.push_back(bench::seconds_since(t0));
    std::printf("encode_bench: round %d: encoder %.3f s, ffmpeg alone %.3f s\n", round + 1, encoder_secs.back(),
                alone_secs.back());
  }

  const double s1 = median(encoder_secs), s2 = median(alone_secs);
  std::printf("encode_bench: %s %ux%u, %lu frames, %s, peak memory %.1f MiB\n", o.format.c_str(), o.width, o.height,
              o.frames, encoder_name.empty() ? "no -c:v" : encoder_name.c_str(), bench::peak_rss_kib() / 1024.0);
  std::printf("encode_bench: encoder %.3f s, ffmpeg alone %.3f s, ratio %.3f\n", s1, s2, s1 / s2);
  return 0;
}
