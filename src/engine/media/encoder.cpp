#include "engine/media/encoder.h"

#include "base/log.h"
#include "base/utf8.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_failure.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/media/hardware_encoders.h"
#include "engine/media/output_check.h"
#include "engine/media/process_registry.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kEncoder;

// Start failures that mean "there is no such program": a missing file or a path through
// something that is not a folder.
bool is_not_found(std::error_code ec) {
  return ec.category() == std::system_category() && (ec.value() == ENOENT || ec.value() == ENOTDIR);
}

std::string joined(const std::filesystem::path& program, const ArgList& args) {
  std::string text = program.string();
  for (const auto& a : args) (text += ' ') += a;
  return text;
}

void mark_vendor_of(std::string_view encoder_name) {
  if (auto vendor = vendor_of(encoder_name)) mark_vendor_broken(*vendor);
}

}  // namespace

void remove_incomplete_output(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size >= kIncompleteOutputLimit) return;
  if (std::filesystem::remove(path, ec)) {
    log::info(kTarget, "[Encoder] Removed incomplete output {} ({} bytes)", path.string(), size);
  } else if (ec) {
    log::warn(kTarget, "[Encoder] Failed to remove incomplete output {}: {}", path.string(), os_error_text(ec));
  }
}

Encoder::Encoder(EncoderConfig config, std::filesystem::path ffmpeg_path)
    : config_(std::move(config)), ffmpeg_path_(std::move(ffmpeg_path)) {}

Encoder::Encoder(Encoder&& other) noexcept
    : config_(std::move(other.config_)),
      child_(std::move(other.child_)),
      ffmpeg_path_(std::move(other.ffmpeg_path_)),
      encoder_name_(std::move(other.encoder_name_)),
      frames_written_(other.frames_written_),
      force_software_(other.force_software_),
      unread_frames_(std::move(other.unread_frames_)),
      input_taken_(other.input_taken_),
      unread_at_failure_(other.unread_at_failure_),
      early_stderr_(std::move(other.early_stderr_)),
      finished_(other.finished_),
      moved_from_(std::exchange(other.moved_from_, true)),
      interrupted_(other.interrupted_) {
  other.child_.reset();
}

Encoder::~Encoder() {
  if (!moved_from_) abort();
}

Result<Encoder> Encoder::create(EncoderConfig config, const AppSettings& settings) {
  Encoder encoder(std::move(config), resolve_ffmpeg_path(settings));
  if (auto started = encoder.start_process(); !started) return std::unexpected(started.error());
  return encoder;
}

std::optional<std::uint32_t> Encoder::pid() const {
  if (!child_) return std::nullopt;
  return child_->id();
}

Status Encoder::start_process() {
  ArgList args = build_ffmpeg_args(config_, ffmpeg_path_, force_software_);
  encoder_name_.clear();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c:v") {
      encoder_name_ = args[i + 1];
      break;
    }
  }
  log::info(kTarget, "Starting FFmpeg: {}", joined(ffmpeg_path_, args));

  platform::Command command{ffmpeg_path_.string(), std::move(args), platform::Stdio::Pipe, platform::Stdio::Capture,
                            platform::Stdio::Capture};
  // With the default 64 KiB pipe FFmpeg takes a 720p frame in some 57 reads, each a wake-up of
  // both processes; a pipe of a whole frame (as far as the system allows) hands it over at once.
  command.stdin_pipe_size = static_cast<std::size_t>(std::uint64_t{config_.width} * config_.height * 4);
  // Killed with the program: an FFmpeg left alone would finalise a short output that looks whole.
  command.end_with_parent = true;
  auto child = platform::spawn(command);
  if (!child) {
    if (is_not_found(child.error())) return std::unexpected(AppError::ffmpeg_not_found());
    return std::unexpected(AppError::encoder("Failed to start FFmpeg: " + os_error_text(child.error())));
  }
  register_ffmpeg_pid(child->id());
  child_ = std::move(*child);
  input_taken_ = false;
  return {};
}

Status Encoder::write_raw_frame(std::span<const std::byte> rgba) {
  platform::PipeWriter* input = child_ ? child_->stdin_pipe() : nullptr;
  if (!input) return std::unexpected(AppError::encoder("FFmpeg process not running"));
  if (auto written = input->write_all(rgba); !written) {
    std::string cause = os_error_text(written.error());
    // What FFmpeg left unread, before reaping it closes the pipe: it tells an FFmpeg that never
    // took a frame from one that failed later.
    unread_at_failure_ = input->unread_bytes().value_or(0);
    // A broken pipe means FFmpeg has stopped reading: it has ended or is ending, and how it
    // ended (its last error lines, or the signal) says why, where the pipe's error does not.
    if (written.error() == std::errc::broken_pipe) {
      if (auto ended = reap_after_broken_pipe()) {
        // A full disk, or an output it may not write, is the failure; the pipe only broke of it.
        if (ended->disk_cause) return std::unexpected(AppError::encoder(std::move(ended->failure)));
        cause += "; " + ended->failure;
      }
    }
    return std::unexpected(
        AppError::encoder(fmt::format("Failed to write frame {} to FFmpeg: {}", frames_written_, cause)));
  }
  ++frames_written_;
  if (frames_written_ % 50 == 0) log::info(kTarget, "[Encoder] Written {} frames to FFmpeg", frames_written_);
  return {};
}

std::optional<Encoder::PipeBreak> Encoder::reap_after_broken_pipe() {
  if (!child_) return std::nullopt;
  // FFmpeg closes its input only on its way out; one that lingers is not waited for long. The
  // child stays ours: finish or abort still ends it, and finish reports the same status.
  auto output = child_->wait_with_output(std::chrono::seconds(5));
  if (!output) return std::nullopt;
  unregister_ffmpeg_pid(child_->id());  // reaped: its id may be reused now
  early_stderr_ = std::move(output->stderr_bytes);
  const std::string stderr_text = utf8_lossy(early_stderr_);
  // The same words finish would find: a failed write of the output, whatever the exit status.
  if (auto failure = ffmpeg_write_failure(stderr_text)) return PipeBreak{std::move(*failure), true};
  if (output->status.success()) return std::nullopt;
  return PipeBreak{ffmpeg_exit_error_text(output->status, stderr_text), ffmpeg_disk_cause(stderr_text).has_value()};
}

Status Encoder::write_frame(std::span<const std::byte> rgba) {
  const std::uint64_t expected = std::uint64_t{config_.width} * config_.height * 4;
  if (rgba.size() != expected) {
    return std::unexpected(AppError::encoder(fmt::format("Frame size mismatch: expected {} bytes, got {} ({}x{}x4)",
                                                         expected, rgba.size(), config_.width, config_.height)));
  }
  auto delivered = write_raw_frame(rgba);
  if (delivered) {
    hold_until_taken(rgba);
    return {};
  }
  if (force_software_ || !vendor_of(encoder_name_) || !failed_before_first_frame()) return delivered;

  const std::string failed_encoder = encoder_name_;
  log::warn(kTarget, "[Encoder] Early pipe failure with {}: {}", failed_encoder, delivered.error());
  mark_vendor_of(failed_encoder);
  log::warn(kTarget, "[Encoder] {} failed before the first frame; retrying with software encoding", failed_encoder);
  abort();
  force_software_ = true;
  frames_written_ = 0;
  const std::vector<std::vector<std::byte>> unread = std::exchange(unread_frames_, {});
  KESTREL_TRY(start_process());
  for (const auto& held : unread) KESTREL_TRY(write_raw_frame(held));
  return write_raw_frame(rgba);
}

void Encoder::hold_until_taken(std::span<const std::byte> rgba) {
  if (force_software_ || input_taken_ || !vendor_of(encoder_name_)) return;
  platform::PipeWriter* input = child_ ? child_->stdin_pipe() : nullptr;
  auto unread = input ? input->unread_bytes() : SysResult<std::size_t>(std::size_t{0});
  if (!unread || *unread < frames_written_ * rgba.size()) {
    input_taken_ = true;
    unread_frames_.clear();
    return;
  }
  unread_frames_.emplace_back(rgba.begin(), rgba.end());
}

bool Encoder::failed_before_first_frame() const {
  if (frames_written_ == 0) return true;
  if (input_taken_ || unread_frames_.size() != frames_written_) return false;
  // Everything delivered still lay in the pipe; the failed frame may have added a part of it.
  const std::uint64_t frame_bytes = std::uint64_t{config_.width} * config_.height * 4;
  return unread_at_failure_ >= frames_written_ * frame_bytes;
}

Status Encoder::finish() {
  if (!child_) return {};
  platform::Child child = std::move(*child_);
  child_.reset();
  unregister_ffmpeg_pid(child.id());

  // The output checks load while FFmpeg finalises the output, and read it once it is done.
  VideoOutputCheck check(ffmpeg_path_, config_.output_path);
  // Closes the input, reaps FFmpeg and hands back what the drain thread read from its
  // standard error (standard output is not used).
  auto output = child.wait_with_output();
  if (!output) return std::unexpected(AppError::encoder("FFmpeg wait error: " + os_error_text(output.error())));
  // After a broken pipe the standard error was collected then.
  const std::string stderr_text =
      utf8_lossy(output->stderr_bytes.empty() ? std::exchange(early_stderr_, {}) : output->stderr_bytes);
  const auto& out_path = config_.output_path;

  // A failed write of the output (a full disk) is the cause, whatever the exit status: FFmpeg
  // exits 0 after failing to write its trailer, and a file cut that way may still decode.
  if (auto failure = ffmpeg_write_failure(stderr_text)) {
    log::error(kTarget, "[Encoder] FFmpeg failed to write {}. Stderr:\n{}", out_path.string(), stderr_text);
    remove_incomplete_output(out_path);
    return std::unexpected(AppError::encoder(std::move(*failure)));
  }
  if (!output->status.success()) {
    const std::string status = exit_status_text(output->status);
    mark_vendor_of(encoder_name_);
    log::error(kTarget, "FFmpeg failed with status {}. Stderr:\n{}", status, stderr_text);
    remove_incomplete_output(out_path);
    return std::unexpected(AppError::encoder(ffmpeg_exit_error_text(output->status, stderr_text)));
  }
  if (frames_written_ == 0) {
    remove_incomplete_output(out_path);
    return std::unexpected(AppError::encoder("FFmpeg completed without receiving video frames"));
  }
  log::info(kTarget, "FFmpeg encoding complete. {} frames written to {}", frames_written_, out_path.string());
  if (!trim_ascii_space(stderr_text).empty()) log::debug(kTarget, "FFmpeg stderr: {}", stderr_text);

  std::error_code ec;
  auto size = std::filesystem::file_size(out_path, ec);
  if (ec || size == 0) {
    remove_incomplete_output(out_path);
    // A missing file (its folder deleted or unmounted while FFmpeg wrote) says so, and so does
    // what FFmpeg reported meanwhile (it may exit 0 after failing to write: a full disk).
    std::string text = "FFmpeg produced an empty output: " + out_path.string();
    if (ec) text += " (" + os_error_text(ec) + ")";
    if (auto tail = stderr_tail(stderr_text); !tail.empty()) (text += ": ") += tail;
    return std::unexpected(AppError::encoder(std::move(text)));
  }
  KESTREL_TRY(validate_output(check));
  finished_ = true;
  return {};
}

// The first video frame of the output decodes, and the whole output holds the frames sent. Both
// checks are registered and stop at an interrupt, so neither a cancel nor the program's close
// waits for a stalled check. A failed decode is the answer before the count.
Status Encoder::validate_output(VideoOutputCheck& check) {
  const auto& out_path = config_.output_path;
  auto run = check.decode_first_frame(interrupted_.get());
  if (!run) return std::unexpected(AppError::encoder("Failed to validate output: " + os_error_text(run.error())));
  if (run->stopped) return std::unexpected(work_cancelled());
  if (!run->status.success()) {
    remove_incomplete_output(out_path);
    return std::unexpected(AppError::encoder("Output video validation failed: " +
                                             ffmpeg_failure_cause(run->status, utf8_lossy(run->stderr_bytes))));
  }
  auto counted = check.count_frames(interrupted_.get());
  if (!counted) {
    if (!interrupted_->load()) remove_incomplete_output(out_path);
    return std::unexpected(counted.error());
  }
  if (!holds_sent_frames(counted->frames, frames_written_, config_.input_fps, config_.output_fps)) {
    log::error(kTarget, "[Encoder] Output {} holds {} frames of the {} sent", out_path.string(), counted->frames,
               frames_written_);
    remove_incomplete_output(out_path);
    return std::unexpected(AppError::encoder(
        fmt::format("Output is incomplete: {} of {} frames written", counted->frames, frames_written_)));
  }
  return {};
}

void Encoder::abort() {
  if (child_) {
    platform::Child child = std::move(*child_);
    child_.reset();
    unregister_ffmpeg_pid(child.id());
    if (auto* input = child.stdin_pipe()) input->close();
    (void)child.kill();
    (void)child.wait();
    // Dropping the child stops its drain thread; what it read is not needed.
  }
  if (!finished_) remove_incomplete_output(config_.output_path);
}

}  // namespace kestrel
