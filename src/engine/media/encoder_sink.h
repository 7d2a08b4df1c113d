#pragma once
// The FFmpeg Encoder as a FrameSink. interrupt kills this sink's own FFmpeg process (through a
// pidfd, so no other process can be hit), which releases a write blocked on a stalled FFmpeg, and
// stops the output checks of a finish under way.

#include "engine/media/encoder.h"
#include "engine/media/frame_sink.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace kestrel {

class EncoderSink final : public FrameSink {
 public:
  // Encoder::create behind a sink.
  static Result<std::unique_ptr<FrameSink>> create(const EncoderConfig& config, const AppSettings& settings);

  explicit EncoderSink(Encoder encoder);
  ~EncoderSink() override;

  Status write_frame(std::span<const std::byte> rgba, std::uint32_t frame_index) override;
  Status finish() override;
  void abort() override;
  void interrupt() override;

  const Encoder& encoder() const { return encoder_; }

 private:
  // Opens a handle on the encoder's current process when it changed (a software restart).
  void track_process();

  Encoder encoder_;
  std::atomic<bool> interrupted_{false};
  std::mutex process_mutex_;  // guards the two members below; taken alone, never while waiting
  std::optional<std::uint32_t> tracked_pid_;
  std::optional<platform::ProcessHandle> process_;
};

}  // namespace kestrel
