// One conversion run end to end (render thread, frame queue, FFmpeg) against FFmpeg alone
// encoding the same frames from a raw file with the same arguments. The ratio shows what the
// run adds over FFmpeg's own encoding time; the peak is this process's resident memory during
// the run (FFmpeg runs as a child and is not counted). The run's time includes its sound
// extraction and the output check after FFmpeg has finished.
//
//   convert_bench [--size WxH] [--format F] [--frames N] [--pipe] FILE
//                                                    (default mp4 at 1280x720, all frames)
//
// While the run and FFmpeg alone encode, a sampler looks at FFmpeg's main thread every
// millisecond and prints the share of its time spent waiting for input in a pipe read. With
// --pipe, FFmpeg alone also reads the same raw file through a pipe fed as the encoder feeds it
// (the same arguments as in the run), which shows what the pipe itself costs.
//
// With --cancel-after MS the run alone is made and cancelled MS milliseconds after it starts;
// the bench prints how long the run took to end after the cancel.

#include "base/file_bytes.h"
#include "base/uuid.h"
#include "bench_support.h"
#include "engine/media/audio.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/media/hardware_encoders.h"
#include "engine/pipeline/conversion_run.h"
#include "engine/pipeline/sound_track.h"
#include "input_wait_sampler.h"
#include "model/wire_name.h"
#include "platform/process.h"
#include "raw_feed.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace kestrel;

struct Options {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  OutputFormat format = OutputFormat::Mp4;
  std::optional<std::uint32_t> frames;
  std::optional<std::uint32_t> cancel_after_ms;
  bool pipe = false;
  std::filesystem::path file;
};

int usage() {
  std::fprintf(stderr,
               "usage: convert_bench [--size WxH] [--format F] [--frames N] [--pipe] [--cancel-after MS] FILE\n");
  return 2;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 < argc && arg == "--size") {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2) return std::nullopt;
      o.width = w;
      o.height = h;
    } else if (i + 1 < argc && arg == "--format") {
      auto f = from_wire_name<OutputFormat>(argv[++i]);
      if (!f) return std::nullopt;
      o.format = *f;
    } else if (i + 1 < argc && arg == "--frames") {
      o.frames = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (i + 1 < argc && arg == "--cancel-after") {
      o.cancel_after_ms = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--pipe") {
      o.pipe = true;
    } else if (o.file.empty() && !arg.starts_with("--")) {
      o.file = arg;
    } else {
      return std::nullopt;
    }
  }
  if (o.file.empty()) return std::nullopt;
  return o;
}

// Keeps the run's encoder configuration so FFmpeg alone gets the same arguments.
FrameSinkFactory recording(FrameSinkFactory inner, std::optional<EncoderConfig>& seen) {
  return [inner = std::move(inner), &seen](const EncoderConfig& config, const AppSettings& settings) {
    seen = config;
    return inner(config, settings);
  };
}

// Appends every finished frame to a raw RGBA file.
class RawFileSink final : public FrameSink {
 public:
  explicit RawFileSink(const std::filesystem::path& path) : out_(path, std::ios::binary) {}
  Status write_frame(std::span<const std::byte> rgba, std::uint32_t) override {
    out_.write(reinterpret_cast<const char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()));
    if (!out_) return std::unexpected(AppError::encoder("raw file write failed"));
    return {};
  }
  Status finish() override {
    out_.close();
    return {};
  }
  void abort() override {}
  void interrupt() override {}

 private:
  std::ofstream out_;
};

struct TempFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("convert_bench_" + new_uuid_v4());
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) return usage();
  auto movie = read_file_bytes(options->file);
  if (!movie) {
    std::fprintf(stderr, "cannot read %s\n", options->file.string().c_str());
    return 1;
  }
  TempFolder temp;
  AppSettings app;
  app.output_dir = temp.path;
  ConvertSettings settings;
  settings.output_format = options->format;
  settings.width = options->width;
  settings.height = options->height;
  settings.end_frame = options->frames;

  // Hardware-encoder detection runs once per process; it is done before the timing so that
  // neither side pays for it.
  const auto ffmpeg = resolve_ffmpeg_path(app);
  (void)encoder_capabilities(ffmpeg);

  // 1. The run, end to end.
  RunServices services = default_run_services(app);
  std::optional<EncoderConfig> config;
  services.make_sink = recording(services.make_sink, config);
  auto control = std::make_shared<RunControl>();
  std::optional<bench::Clock::time_point> cancelled_at;
  std::jthread canceller;
  if (options->cancel_after_ms) {
    canceller = std::jthread([&control, &cancelled_at, ms = *options->cancel_after_ms](std::stop_token stop) {
      const auto until = bench::Clock::now() + std::chrono::milliseconds(ms);
      while (!stop.stop_requested() && bench::Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (stop.stop_requested()) return;
      cancelled_at = bench::Clock::now();
      control->request_cancel();
    });
  }
  auto run_sampler = std::make_unique<bench::InputWaitSampler>();
  const auto t0 = bench::Clock::now();
  auto out = run_conversion(control, *movie, "bench", settings, app, std::nullopt, NoProgress{}, services);
  const double run_secs = bench::seconds_since(t0);
  const std::string run_waits = run_sampler->stop();
  const double peak_mib = bench::peak_rss_kib() / 1024.0;
  if (options->cancel_after_ms) {
    canceller.request_stop();
    canceller.join();
    const std::string result = out ? std::string("completed") : out.error().display();
    if (!cancelled_at) {
      std::printf("convert_bench: run ended after %.2f s, before the cancel (%s), peak %.0f MiB\n", run_secs,
                  result.c_str(), peak_mib);
    } else {
      std::printf("convert_bench: cancel at %u ms, run ended %.2f s after the cancel (%s), peak %.0f MiB\n",
                  *options->cancel_after_ms, bench::seconds_since(*cancelled_at), result.c_str(), peak_mib);
    }
    return 0;
  }
  if (!out) {
    std::fprintf(stderr, "run failed: %s\n", out.error().display().c_str());
    return 1;
  }
  if (!config) {
    std::fprintf(stderr, "the format %s has no encoder to compare with\n",
                 std::string(wire_name(options->format)).c_str());
    return 1;
  }

  // 2. The same finished frames into a raw file (not timed), the sound extracted again.
  const auto raw = temp.path / "frames.rgba";
  RunServices to_raw = default_run_services(app);
  to_raw.make_sink = [](const EncoderConfig& c, const AppSettings&) -> Result<std::unique_ptr<FrameSink>> {
    return std::make_unique<RawFileSink>(c.output_path);
  };
  auto raw_run =
      run_conversion(std::make_shared<RunControl>(), *movie, "raw", settings, app, raw, NoProgress{}, to_raw);
  if (!raw_run) {
    std::fprintf(stderr, "raw pass failed: %s\n", raw_run.error().display().c_str());
    return 1;
  }
  EncoderConfig alone = *config;
  alone.output_path = temp.path / ("alone." + out->extension().string().substr(1));
  if (alone.audio_path) {
    alone.audio_path = temp.path / "alone.wav";
    if (!extract_audio(*movie, *alone.audio_path, app)) alone.audio_path.reset();
  }
  const ArgList piped_args = build_ffmpeg_args(alone, ffmpeg, false);
  ArgList args = piped_args;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i" && args[i + 1] == "pipe:0") {
      args[i + 1] = raw.string();
      break;
    }
  }

  // 3. FFmpeg alone, timed.
  const auto t1 = bench::Clock::now();
  auto alone_run = platform::run(
      platform::Command{ffmpeg.string(), args, platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Capture});
  const double alone_secs = bench::seconds_since(t1);
  if (!alone_run || !alone_run->status.success()) {
    std::fprintf(stderr, "ffmpeg alone failed: %s\n", alone_run ? alone_run->stderr_bytes.c_str() : "not started");
    return 1;
  }
  const std::uint64_t frame_bytes = std::uint64_t{config->width} * config->height * 4;
  std::printf("%s: %s %ux%u, %u frames\n", options->file.filename().string().c_str(),
              std::string(wire_name(options->format)).c_str(), config->width, config->height,
              static_cast<unsigned>(std::filesystem::file_size(raw) / frame_bytes));
  std::printf("convert_bench: run %.2f s, ffmpeg alone %.2f s, ratio %.2f, peak %.0f MiB\n", run_secs, alone_secs,
              run_secs / alone_secs, peak_mib);
  std::printf("convert_bench: in the run, ffmpeg's main thread: %s\n", run_waits.c_str());

  // 4. FFmpeg alone once more, the same frames through a pipe, timed.
  if (options->pipe) {
    std::filesystem::remove(alone.output_path);
    bench::InputWaitSampler sampler;
    auto fed = bench::feed_raw_frames(platform::Command{ffmpeg.string(), piped_args}, raw.string(), frame_bytes);
    const std::string waits = sampler.stop();
    if (!fed) {
      std::fprintf(stderr, "ffmpeg alone from a pipe failed: %s\n", fed.error().c_str());
      return 1;
    }
    std::printf("convert_bench: ffmpeg alone from a pipe %.2f s (%.2f of its time from the file), main thread: %s\n",
                fed->seconds, fed->seconds / alone_secs, waits.c_str());
  }
  return 0;
}
