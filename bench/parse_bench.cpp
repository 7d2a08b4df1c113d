// parse_bench: times the SWF reader (decompression and tag parse) on the given files.
//
//   parse_bench [--repeat R] FILE...
//
// Prints one line per file, then the decompressed-body throughput over all runs and the
// share of the time spent in decompression.

#include "swf/swf.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The open alone decides `ok`, before any byte is read: an empty file gives true with no bytes, a
// path that cannot be opened gives false with no bytes.
kestrel::swf::Bytes read_file(const std::string& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  return kestrel::swf::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  long repeat = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) {
      // At least one run, so that `line` is filled for each readable file even with a repeat of 0.
      repeat = std::max(1L, std::stol(argv[++i]));
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    fmt::print(stderr, "usage: parse_bench [--repeat R] FILE...\n");
    return 2;
  }
  double decompress_s = 0, parse_s = 0;
  std::uint64_t body_bytes = 0;
  for (const auto& path : files) {
    bool readable = false;
    auto bytes = read_file(path, readable);
    if (!readable) {
      fmt::print("{}: error cannot read the file\n", path);
      continue;
    }
    // Overwritten by each run, so a file prints one line, that of its last run.
    std::string line;
    for (long r = 0; r < repeat; ++r) {
      auto t0 = Clock::now();
      auto d = kestrel::swf::decompress(bytes);
      auto t1 = Clock::now();
      // Added before the check, so the time of a failed decompression still counts in the total
      // and the share, though it adds no body bytes.
      decompress_s += std::chrono::duration<double>(t1 - t0).count();
      if (!d) {
        line = fmt::format("{}: error {}", path, d.error());
        continue;
      }
      auto parsed = kestrel::swf::parse_tags(d->body, d->header.version);
      parse_s += std::chrono::duration<double>(Clock::now() - t1).count();
      // Added once per run, as the times are, so that the throughput does not depend on the repeat
      // count.
      body_bytes += d->body.size();
      const auto& h = d->header;
      // The bounds are widened before subtracting, so that a wide stage cannot overflow 32 bits.
      line = fmt::format("{}: ok version={} stage={}x{}(twips) rate={} frames={} tags={}", path, h.version,
                         static_cast<std::int64_t>(h.frame_size.x_max) - h.frame_size.x_min,
                         static_cast<std::int64_t>(h.frame_size.y_max) - h.frame_size.y_min, h.frames_per_second(),
                         h.frame_count, parsed.tags.size());
    }
    fmt::print("{}\n", line);
  }
  double total = decompress_s + parse_s;
  // 50 000 000 body bytes in 0.5 s give 100 MB/s; the zero check covers a run where no file could
  // be read.
  double mb_per_s = total > 0 ? static_cast<double>(body_bytes) / 1e6 / total : 0;
  double share = total > 0 ? 100.0 * decompress_s / total : 0;
  fmt::print("parse_bench: {} files, {:.1f} MB/s decompressed body, {:.0f}% of time in decompression\n", files.size(),
             mb_per_s, share);
  return 0;
}
