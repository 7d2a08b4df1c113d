#include "engine/media/output_check.h"

#include "base/utf8.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_failure.h"
#include "engine/media/process_registry.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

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

// Where a check's FFmpeg reads from: its input arguments, and whether its standard input is the
// pipe that brings the list.
struct CheckInput {
  ArgList args;
  platform::Stdio stdin_mode = platform::Stdio::Null;
};

// The input of a check that reads the file by its name.
CheckInput direct_input(const std::filesystem::path& file) { return {{"-i", ffmpeg_path_arg(file)}}; }

// The input of a check that takes a concat list naming the file on its standard input. Only the
// file protocol (for the output) and the pipe (for the list) are allowed; the list is read as
// written ("-safe 0" takes its absolute name, no bitstream filter is put in).
CheckInput listed_input() {
  return {{"-protocol_whitelist", "file,pipe", "-f", "concat", "-safe", "0", "-auto_convert", "0", "-i", "-"},
          platform::Stdio::Pipe};
}

// A concat list of one entry, the file's absolute name as a "file:" URL (which no base URL
// changes) between single quotes, a quote in it written '\''. The list is read line by line, so a
// name with a line break cannot be listed.
std::optional<std::string> concat_list(const std::filesystem::path& file) {
  std::error_code ec;
  const std::string name = std::filesystem::absolute(file, ec).native();
  if (ec || name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  std::string list = "file 'file:";
  for (char c : name) {
    if (c == '\'') {
      list += "'\\''";
    } else {
      list += c;
    }
  }
  list += "'\n";
  return list;
}

// One decoding thread: with frame threads the decoder starts a thread per core and fills each
// with a frame before it hands out the first, which costs more than the whole check needs.
platform::Command decode_command(const std::filesystem::path& ffmpeg, const CheckInput& input) {
  ArgList args{"-hide_banner", "-loglevel", "error", "-threads", "1"};
  args.insert(args.end(), input.args.begin(), input.args.end());
  args.insert(args.end(), {"-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"});
  platform::Command command{ffmpeg.string(), std::move(args), input.stdin_mode, platform::Stdio::Null,
                            platform::Stdio::Capture};
  command.end_with_parent = true;
  return command;
}

// A stream copy of the first video (or audio) stream to nothing, with FFmpeg's progress report
// (its "frame=" and "out_time_us=" lines) on standard output.
platform::Command count_command(const std::filesystem::path& ffmpeg, const CheckInput& input, StreamKind kind) {
  ArgList args{"-hide_banner", "-nostats", "-loglevel", "error"};
  args.insert(args.end(), input.args.begin(), input.args.end());
  args.insert(args.end(), {"-map", kind == StreamKind::Video ? "0:v:0" : "0:a:0", "-c", "copy", "-f", "null", "-",
                           "-progress", "pipe:1"});
  platform::Command command{ffmpeg.string(), std::move(args), input.stdin_mode, platform::Stdio::Capture,
                            platform::Stdio::Capture};
  command.end_with_parent = true;
  return command;
}

Result<MediaCount> media_count_from(SysResult<platform::Output> run) {
  if (!run) return std::unexpected(AppError::encoder("Failed to check output: " + os_error_text(run.error())));
  if (run->stopped) return std::unexpected(work_cancelled());
  if (!run->status.success()) {
    return std::unexpected(
        AppError::encoder("Output check failed: " + ffmpeg_failure_cause(run->status, utf8_lossy(run->stderr_bytes))));
  }
  MediaCount count;
  const std::string& report = run->stdout_bytes;
  if (auto frames = last_value(report, "frame"); frames)
    count.frames = static_cast<std::uint64_t>(whole_number(*frames).value_or(0));
  if (auto us = last_value(report, "out_time_us"); us)
    count.seconds = static_cast<double>(whole_number(*us).value_or(0)) / 1e6;
  return count;
}

}  // namespace

std::optional<std::string> ffmpeg_write_failure(std::string_view stderr_text, std::string_view output) {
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
    return fmt::format("{}: FFmpeg could not write {} ({})", cause, output, line);
  }
  return std::nullopt;
}

Result<MediaCount> count_media(const std::filesystem::path& ffmpeg, const std::filesystem::path& file, StreamKind kind,
                               const std::atomic<bool>* stop) {
  return media_count_from(run_registered(count_command(ffmpeg, direct_input(file), kind), stop));
}

VideoOutputCheck::VideoOutputCheck(std::filesystem::path ffmpeg, std::filesystem::path file)
    : ffmpeg_(std::move(ffmpeg)), file_(std::move(file)), list_(concat_list(file_)) {
  if (!list_) return;
  decode_ = RegisteredRun::start(decode_command(ffmpeg_, listed_input()));
  count_ = RegisteredRun::start(count_command(ffmpeg_, listed_input(), StreamKind::Video));
}

VideoOutputCheck::~VideoOutputCheck() = default;

void VideoOutputCheck::release_input() {
  if (std::exchange(released_, true)) return;
  if (!list_) {
    // Both start now and run side by side.
    decode_ = RegisteredRun::start(decode_command(ffmpeg_, direct_input(file_)));
    count_ = RegisteredRun::start(count_command(ffmpeg_, direct_input(file_), StreamKind::Video));
    return;
  }
  for (auto* run : {&decode_, &count_}) {
    if (!*run || !**run) continue;
    // A run that has already ended (it failed at its start) refuses the list; how it ended is
    // its answer.
    if (platform::PipeWriter* input = (**run)->input()) {
      (void)input->write_all(*list_);
      input->close();
    }
  }
}

SysResult<platform::Output> VideoOutputCheck::decode_first_frame(const std::atomic<bool>* stop) {
  release_input();
  if (!*decode_) return std::unexpected(decode_->error());
  // The count may end first: it is reaped then, so the registry holds only runs still running.
  RegisteredRun* count = *count_ ? &**count_ : nullptr;
  while (!(stop != nullptr && stop->load()) && !(*decode_)->ended(std::chrono::milliseconds(10))) {
    if (count != nullptr && count->ended(std::chrono::milliseconds(0))) count = nullptr;
  }
  return (*decode_)->wait(stop);
}

Result<MediaCount> VideoOutputCheck::count_frames(const std::atomic<bool>* stop) {
  release_input();
  if (!*count_) return media_count_from(std::unexpected(count_->error()));
  return media_count_from((*count_)->wait(stop));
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
           std::uint32_t{static_cast<unsigned char>(p[2])} << 16 |
           std::uint32_t{static_cast<unsigned char>(p[3])} << 24;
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
