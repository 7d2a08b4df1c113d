#pragma once
// Feeding a raw RGBA file to a program's standard input the way the encoder feeds FFmpeg: the
// pipe's buffer raised toward a frame, then one write per frame (or per `chunk` bytes). Shared by
// pipe_throughput and convert_bench, which time FFmpeg reading its frames from a pipe against
// reading the same file itself.

#include "bench_support.h"
#include "model/app_error.h"
#include "platform/process.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel::bench {

struct FeedResult {
  double seconds = 0.0;  // from the start of the program to its exit
  double writing = 0.0;  // of which the writes took (waiting for the program to take the bytes)
  std::uint64_t frames = 0;
};

// `command` with its standard input piped and its standard error captured; a text saying what
// failed otherwise.
inline std::expected<FeedResult, std::string> feed_raw_frames(platform::Command command, const std::string& file,
                                                              std::uint64_t frame_bytes,
                                                              std::optional<std::size_t> chunk = std::nullopt) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file);
  std::vector<std::byte> frame(frame_bytes);
  command.stdin_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Capture;
  command.stdin_pipe_size = frame.size();
  FeedResult result;
  const auto t0 = Clock::now();
  auto child = platform::spawn(command);
  if (!child) return std::unexpected("cannot start " + command.program + ": " + os_error_text(child.error()));
  const std::size_t step = chunk.value_or(frame.size());
  while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    const auto w0 = Clock::now();
    for (std::size_t at = 0; at < frame.size(); at += step) {
      const std::size_t n = std::min(step, frame.size() - at);
      if (auto written = child->stdin_pipe()->write_all(std::span(frame).subspan(at, n)); !written) {
        return std::unexpected("frame " + std::to_string(result.frames) + ": " + os_error_text(written.error()));
      }
    }
    result.writing += seconds_since(w0);
    ++result.frames;
  }
  child->stdin_pipe()->close();
  auto output = child->wait_with_output();
  result.seconds = seconds_since(t0);
  if (!output) return std::unexpected("wait failed: " + os_error_text(output.error()));
  if (!output->status.success()) return std::unexpected(command.program + " failed: " + output->stderr_bytes);
  return result;
}

}  // namespace kestrel::bench
