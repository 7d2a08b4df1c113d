// Throughput of raw RGBA frames through a child's standard input, the way frames reach FFmpeg:
// the pipe's buffer raised toward a frame, as the encoder raises it, and one write of the whole
// frame each.
//
//   pipe_throughput [width height frames]     (default 1920 1080 600)
//     The child is `cat` into /dev/null, so the figure is the process layer's and the kernel's,
//     not FFmpeg's.
//
//   pipe_throughput --feed FILE --size WxH [--chunk BYTES] -- PROGRAM ARG...
//     Feeds the raw frames of FILE (W × H × 4 bytes each) to PROGRAM, one write per frame or per
//     BYTES; PROGRAM's own output goes to /dev/null. Paired with PROGRAM reading FILE itself
//     (farm-bench --vs), it shows what reading its frames from a pipe costs a program such as
//     FFmpeg. The last line gives the seconds from the start to the child's exit, and how long
//     the writes waited for the child to take the bytes.

#include "bench_support.h"
#include "model/app_error.h"
#include "platform/process.h"
#include "raw_feed.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kestrel;

int cat_throughput(unsigned long width, unsigned long height, unsigned long frames) {
  std::vector<std::byte> frame(width * height * 4, std::byte{0x7f});
  platform::Command command{"cat", {}, platform::Stdio::Pipe, platform::Stdio::Null, platform::Stdio::Capture};
  command.stdin_pipe_size = frame.size();
  auto child = platform::spawn(command);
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

  double mib = static_cast<double>(frame.size()) * static_cast<double>(frames) / (1024.0 * 1024.0);
  std::printf("%lux%lu RGBA, %lu frames: %.1f frames/s, %.0f MiB/s, peak memory %.1f MiB\n", width, height, frames,
              frames / secs, mib / secs, bench::peak_rss_kib() / 1024.0);
  return 0;
}

struct Feed {
  std::string file;
  std::uint64_t frame_bytes = 0;
  std::optional<std::size_t> chunk;
  platform::Command command;
};

int feed(const Feed& f) {
  auto fed = bench::feed_raw_frames(f.command, f.file, f.frame_bytes, f.chunk);
  if (!fed) {
    std::fprintf(stderr, "pipe_throughput: %s\n", fed.error().c_str());
    return 1;
  }
  std::printf("pipe_throughput: %llu frames fed in %.2f s, writes waited %.2f s\n",
              static_cast<unsigned long long>(fed->frames), fed->seconds, fed->writing);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: pipe_throughput [width height frames] (up to 7680x4320)\n"
               "       pipe_throughput --feed FILE --size WxH [--chunk BYTES] -- PROGRAM ARG...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--feed") == 0) {
    Feed f;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
      if (i + 1 >= argc) return usage();
      if (std::strcmp(argv[i], "--feed") == 0) {
        f.file = argv[++i];
      } else if (std::strcmp(argv[i], "--size") == 0) {
        const auto size = bench::parse_size(argv[++i], 16384);
        if (!size) return usage();
        f.frame_bytes = std::uint64_t{size->first} * size->second * 4;
      } else if (std::strcmp(argv[i], "--chunk") == 0) {
        const auto n = bench::parse_u32(argv[++i]);
        if (!n || *n == 0) return usage();
        f.chunk = *n;
      } else {
        return usage();
      }
    }
    if (f.file.empty() || f.frame_bytes == 0 || i + 1 >= argc) return usage();
    f.command = {argv[i + 1],
                 {argv + i + 2, argv + argc},
                 platform::Stdio::Pipe,
                 platform::Stdio::Null,
                 platform::Stdio::Capture};
    return feed(f);
  }
  unsigned long width = 1920, height = 1080, frames = 600;
  if (argc == 4) {
    width = std::strtoul(argv[1], nullptr, 10);
    height = std::strtoul(argv[2], nullptr, 10);
    frames = std::strtoul(argv[3], nullptr, 10);
  } else if (argc != 1) {
    return usage();
  }
  if (width == 0 || height == 0 || width > 7680 || height > 4320 || frames == 0) return usage();
  return cat_throughput(width, height, frames);
}
