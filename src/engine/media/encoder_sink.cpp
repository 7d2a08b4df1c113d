#include "engine/media/encoder_sink.h"

namespace kestrel {

Result<std::unique_ptr<FrameSink>> EncoderSink::create(const EncoderConfig& config, const AppSettings& settings) {
  auto encoder = Encoder::create(config, settings);
  if (!encoder) return std::unexpected(encoder.error());
  return std::make_unique<EncoderSink>(std::move(*encoder));
}

EncoderSink::EncoderSink(Encoder encoder) : encoder_(std::move(encoder)) { track_process(); }

EncoderSink::~EncoderSink() { abort(); }

void EncoderSink::track_process() {
  std::lock_guard lock(process_mutex_);
  auto pid = encoder_.pid();
  if (pid == tracked_pid_) return;
  tracked_pid_ = pid;
  process_.reset();
  if (pid) {
    // The encoder has not reaped this child yet, so the id still names it.
    if (auto handle = platform::ProcessHandle::open(*pid)) process_ = std::move(*handle);
  }
  // A process started after an interrupt is stopped at once as well.
  if (interrupted_.load() && process_) (void)process_->kill();
}

Status EncoderSink::write_frame(std::span<const std::byte> rgba, std::uint32_t /*frame_index*/) {
  if (interrupted_.load()) {
    return std::unexpected(
        AppError::encoder(fmt::format("Failed to write frame {} to FFmpeg: interrupted", encoder_.frames_written())));
  }
  auto written = encoder_.write_frame(rgba);
  track_process();
  return written;
}

Status EncoderSink::finish() {
  auto finished = encoder_.finish();
  track_process();
  return finished;
}

void EncoderSink::abort() {
  encoder_.abort();
  track_process();
}

void EncoderSink::interrupt() {
  interrupted_.exchange(true);
  encoder_.interrupt();  // the output checks of a finish under way stop too
  std::lock_guard lock(process_mutex_);
  if (process_) (void)process_->kill();
}

}  // namespace kestrel
