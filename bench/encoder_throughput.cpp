// Throughput of the Encoder with the real FFmpeg: frames of a moving gradient written through
// write_frame, then finish (which includes the validation run). The figure is FFmpeg's
// encoding speed plus the pipe; the frame is prepared once and rewritten in place.
//
//   encoder_throughput [format width height frames]     (default mp4 1280 720 300)

#include "bench_support.h"
#include "engine/media/encoder.h"
#include "model/wire_name.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Times one encode from creating the Encoder to the end of finish, then prints the rate, the
// output size and the peak memory. A single frame buffer is refilled and handed to write_frame
// once per frame, so the refill is part of the measured time. The output file is complete only
// after finish, so its size is read after that, and the file is then deleted.
int main(int argc, char** argv) {
  using namespace kestrel;
  std::string format_name = "mp4";
  unsigned long width = 1280, height = 720, frames = 300;
  // The four values come together or not at all; with another number of arguments the defaults
  // stand.
  if (argc == 5) {
    format_name = argv[1];
    width = std::strtoul(argv[2], nullptr, 10);
    height = std::strtoul(argv[3], nullptr, 10);
    frames = std::strtoul(argv[4], nullptr, 10);
  }
  auto format = from_wire_name<OutputFormat>(format_name);
  // strtoul gives 0 for text that is not a number, so the lower bounds turn that away too.
  if (!format || width < 2 || height < 2 || width > 7680 || height > 4320 || frames == 0) {
    std::fprintf(stderr, "usage: encoder_throughput [format width height frames] (up to 7680x4320)\n");
    return 2;
  }
  EncoderConfig config;
  config.format = *format;
  // Clearing the lowest bit rounds an odd side down, 1281 to 1280. The minimum of 2 checked above
  // keeps the result from becoming 0.
  config.width = static_cast<std::uint32_t>(width & ~1ul);
  config.height = static_cast<std::uint32_t>(height & ~1ul);
  config.output_path = std::filesystem::temp_directory_path() / ("encoder_throughput." + format_name);
  std::vector<std::byte> frame(std::size_t{config.width} * config.height * 4);

  auto start = std::chrono::steady_clock::now();
  auto encoder = Encoder::create(config, AppSettings{});
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().display().c_str());
    return 1;
  }
  for (unsigned long i = 0; i < frames; ++i) {
    // Red is the pixel index plus the frame number, modulo 256, so the gradient moves one pixel
    // per frame: pixel 10 of frame 0 and pixel 9 of frame 1 both hold 10. Blue is not written and
    // stays 0 from the vector's construction.
    for (std::size_t p = 0; p < frame.size(); p += 4) {
      frame[p] = std::byte(p / 4 + i);
      frame[p + 1] = std::byte(i * 3);
      frame[p + 3] = std::byte{0xff};
    }
    if (auto written = encoder->write_frame(frame); !written) {
      std::fprintf(stderr, "%s\n", written.error().display().c_str());
      return 1;
    }
  }
  if (auto finished = encoder->finish(); !finished) {
    std::fprintf(stderr, "%s\n", finished.error().display().c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  // With an error code, a failed query does not throw but returns the largest uintmax_t value,
  // which is then what gets printed.
  auto size = std::filesystem::file_size(config.output_path, ec);
  std::filesystem::remove(config.output_path, ec);

  std::printf("%s %ux%u, %lu frames (%s): %.1f frames/s, output %ju bytes, peak memory %.1f MiB\n", format_name.c_str(),
              config.width, config.height, frames, encoder->encoder_name().c_str(), frames / secs,
              static_cast<std::uintmax_t>(size), bench::peak_rss_kib() / 1024.0);
  return 0;
}
