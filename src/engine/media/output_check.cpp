#include "engine/media/output_check.h"

#include <cmath>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/media/encoder.h"
#include "engine/media/encoder_args.h"
#include "engine/media/process_registry.h"

namespace kestrel {

namespace {

// The beginnings of FFmpeg's lines about its output failing to be written: a packet the muxer
// could not write, the trailer, the file's close.
constexpr std::string_view kWriteFailureMarks[] = {
    "av_interleaved_write_frame():",
    "Error writing trailer of ",
    "Error closing file ",
    "Error muxing a packet",
    "Error submitting a packet to the muxer",
};

constexpr double kSoundTolerance = 0.2;

bool is_write_failure(std::string_view line) {
  for (auto mark : kWriteFailureMarks) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// "key=value" lines of FFmpeg's progress report; the last value of `key`.
std::optional<std::string_view> last_value(std::string_view report, std::string_view key) {
  std::optional<std::string_view> found;
  while (!report.empty()) {
    auto nl = report.find('\n');
    std::string_view line = report.substr(0, nl);
    report = nl == std::string_view::npos ? std::string_view{} : report.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      found = line.substr(key.size() + 1);
    }
  }
  return found;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<std::string> ffmpeg_write_failure(std::string_view stderr_text) {
  std::string_view text = stderr_text;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_write_failure(line)) continue;
    // The system's words come last: "…: No space left on device".
    const auto colon = line.rfind(": ");
    std::string_view cause = colon == std::string_view::npos ? line : line.substr(colon + 2);
    return fmt::format("{}: FFmpeg could not write the output ({})", cause, line);
  }
  return std::nullopt;
}

Result<MediaCount> count_media(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                               StreamKind kind, const std::atomic<bool>* stop) {
  platform::Command command{ffmpeg.string(),
                            {"-hide_banner", "-nostats", "-loglevel", "error", "-i", ffmpeg_path_arg(file), "-map",
                             kind == StreamKind::Video ? "0:v:0" : "0:a:0", "-c", "copy", "-f", "null", "-",
                             "-progress", "pipe:1"},
                            platform::Stdio::Null,
                            platform::Stdio::Capture,
                            platform::Stdio::Capture};
  command.end_with_parent = true;
  auto run = run_registered(command, stop);
  if (!run) return std::unexpected(AppError::encoder("Failed to check output: " + os_error_text(run.error())));
  if (run->stopped) return std::unexpected(work_cancelled());
  if (!run->status.success()) {
    return std::unexpected(AppError::encoder(
        "Output check failed: " + ffmpeg_failure_cause(run->status, utf8_lossy(run->stderr_bytes))));
  }
  MediaCount count;
  const std::string& report = run->stdout_bytes;
  if (auto frames = last_value(report, "frame"); frames) count.frames = static_cast<std::uint64_t>(whole_number(*frames).value_or(0));
  if (auto us = last_value(report, "out_time_us"); us) count.seconds = static_cast<double>(whole_number(*us).value_or(0)) / 1e6;
  return count;
}

bool holds_sent_frames(std::uint64_t counted, std::uint64_t sent, double input_fps, double output_fps) {
  if (!(input_fps > 0) || !(output_fps > 0) || output_fps >= input_fps) return counted >= sent;
  const double share = std::floor(static_cast<double>(sent) * output_fps / input_fps);
  return static_cast<double>(counted) + 1 >= share;
}

std::optional<double> wav_seconds(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  char riff[12];
  if (!in.read(riff, sizeof riff) || std::string_view(riff, 4) != "RIFF" || std::string_view(riff + 8, 4) != "WAVE") {
    return std::nullopt;
  }
  const auto u32 = [](const char* p) {
    return std::uint32_t{static_cast<unsigned char>(p[0])} | std::uint32_t{static_cast<unsigned char>(p[1])} << 8 |
           std::uint32_t{static_cast<unsigned char>(p[2])} << 16 | std::uint32_t{static_cast<unsigned char>(p[3])} << 24;
  };
  std::uint32_t byte_rate = 0;
  // Chunks before "data" are few and small ("fmt ", "LIST"); a bound keeps a damaged file short.
  for (int chunk = 0; chunk < 64; ++chunk) {
    char head[8];
    if (!in.read(head, sizeof head)) return std::nullopt;
    const std::string_view id(head, 4);
    const std::uint32_t size = u32(head + 4);
    if (id == "data") {
      if (byte_rate == 0) return std::nullopt;
      return static_cast<double>(size) / byte_rate;
    }
    if (id == "fmt " && size >= 16) {
      char fmt_chunk[16];
      if (!in.read(fmt_chunk, sizeof fmt_chunk)) return std::nullopt;
      byte_rate = u32(fmt_chunk + 8);
      in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1)), std::ios::cur);
    } else {
      in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
    if (!in) return std::nullopt;
  }
  return std::nullopt;
}

bool holds_sent_sound(double counted_seconds, double sent_seconds) {
  return counted_seconds + kSoundTolerance >= sent_seconds;
}

}  // namespace kestrel
