// Throughput of raw RGBA frames through a child's standard input, the way frames reach FFmpeg:
// one write of the whole frame each. The child is `cat` into /dev/null, so the figure is the
// process layer's and the kernel's, not FFmpeg's.
//
//   pipe_throughput [width height frames]     (default 1920 1080 600)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/app_error.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace kestrel;
  unsigned long width = 1920, height = 1080, frames = 600;
  if (argc == 4) {
    width = std::strtoul(argv[1], nullptr, 10);
    height = std::strtoul(argv[2], nullptr, 10);
    frames = std::strtoul(argv[3], nullptr, 10);
  }
  if (width == 0 || height == 0 || width > 7680 || height > 4320 || frames == 0) {
    std::fprintf(stderr, "usage: pipe_throughput [width height frames] (up to 7680x4320)\n");
    return 2;
  }
  std::vector<std::byte> frame(width * height * 4, std::byte{0x7f});

  auto child = platform::spawn(platform::Command{"cat", {}, platform::Stdio::Pipe, platform::Stdio::Null,
                                                 platform::Stdio::Capture});
  if (!child) {
    std::fprintf(stderr, "cannot start cat: %s\n", os_error_text(child.error()).c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  for (unsigned long i = 0; i < frames; ++i) {
    if (auto written = child->stdin_pipe()->write_all(frame); !written) {
      std::fprintf(stderr, "write %lu failed: %s\n", i, os_error_text(written.error()).c_str());
      return 1;
    }
  }
  auto status = child->wait();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!status || !status->success()) return 1;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double mib = static_cast<double>(frame.size()) * static_cast<double>(frames) / (1024.0 * 1024.0);
  std::printf("%lux%lu RGBA, %lu frames: %.1f frames/s, %.0f MiB/s, peak memory %.1f MiB\n", width, height, frames,
              frames / secs, mib / secs, usage.ru_maxrss / 1024.0);
  return 0;
}
