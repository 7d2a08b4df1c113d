/*
 * Sinks made by the factory record into one log shared with the test, so results outlive the sink
 * and the test can set failures or stalls beforehand. A write checks the injected faults and the
 * frame size, announces itself through the condition variable, may wait there, and stores its copy
 * last.
 */
#include "support/memory_frame_sink.h"

#include <fmt/format.h>

#include <fstream>

namespace kestrel::test {

namespace {

class MemoryFrameSink final : public FrameSink {
 public:
  MemoryFrameSink(EncoderConfig config, std::shared_ptr<MemorySinkLog> log)
      : config_(std::move(config)), log_(std::move(log)) {}

  Status write_frame(std::span<const std::byte> rgba, std::uint32_t frame_index) override {
    std::unique_lock lock(log_->mutex);
    // Nothing here clears the flag, so after an interrupt every later write on the same log fails
    // too.
    if (log_->interrupted) return std::unexpected(AppError::encoder("memory sink interrupted"));
    // Compared with the number of stored frames, not with frame_index: a value of 2 lets two
    // frames in and fails the next write. A failed write stores nothing, so a retry fails again.
    if (log_->fail_write_at && *log_->fail_write_at == log_->frames.size()) {
      return std::unexpected(AppError::encoder(fmt::format("Failed to write frame {} to FFmpeg: fake", frame_index)));
    }
    // Four bytes per pixel, so a 64 by 48 frame must have 12288 bytes. Starting from size_t keeps
    // the product from wrapping in 32 bits.
    const std::size_t expected = std::size_t{config_.width} * config_.height * 4;
    if (rgba.size() != expected) {
      return std::unexpected(
          AppError::encoder(fmt::format("Frame size mismatch: expected {} bytes, got {}", expected, rgba.size())));
    }
    log_->writing = true;
    log_->changed.notify_all();
    // Waiting releases the mutex, which interrupt() needs to set its flag. Clearing stall_writes
    // also frees the write, but only once changed is notified.
    log_->changed.wait(lock, [&] { return !log_->stall_writes || log_->interrupted; });
    log_->writing = false;
    // The wait ends for either of two reasons, so the flag is tested again before the frame is
    // stored.
    if (log_->interrupted) return std::unexpected(AppError::encoder("memory sink interrupted"));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rgba.data());
    log_->frames.push_back(SinkFrame{frame_index, std::vector<std::uint8_t>(bytes, bytes + rgba.size())});
    log_->changed.notify_all();
    return {};
  }

  Status finish() override {
    std::lock_guard lock(log_->mutex);
    if (log_->finish_error) return std::unexpected(*log_->finish_error);
    if (log_->frames.empty())
      return std::unexpected(AppError::encoder("FFmpeg completed without receiving video frames"));
    auto path =
        std::filesystem::is_directory(config_.output_path) ? config_.output_path / "frames.txt" : config_.output_path;
    std::ofstream(path) << log_->frames.size() << " frames\n";
    log_->finished = true;
    return {};
  }

  void abort() override {
    std::lock_guard lock(log_->mutex);
    log_->aborted = true;
  }

  void interrupt() override {
    std::lock_guard lock(log_->mutex);
    log_->interrupted = true;
    log_->changed.notify_all();
  }

 private:
  EncoderConfig config_;
  std::shared_ptr<MemorySinkLog> log_;
};

}  // namespace

std::size_t MemorySinkLog::frame_count() {
  std::lock_guard lock(mutex);
  return frames.size();
}

std::vector<std::uint32_t> MemorySinkLog::indices() {
  std::lock_guard lock(mutex);
  std::vector<std::uint32_t> out;
  for (const auto& f : frames) out.push_back(f.index);
  return out;
}

FrameSinkFactory memory_sink_factory(std::shared_ptr<MemorySinkLog> log) {
  return [log = std::move(log)](const EncoderConfig& config, const AppSettings&) -> Result<std::unique_ptr<FrameSink>> {
    std::lock_guard lock(log->mutex);
    // A refused creation leaves sinks_made and config as they were.
    if (log->create_error) return std::unexpected(*log->create_error);
    ++log->sinks_made;
    log->config = config;
    return std::make_unique<MemoryFrameSink>(config, log);
  };
}

}  // namespace kestrel::test
