#pragma once
// FrameSink: where a conversion puts its finished frames. Implementations: the FFmpeg encoder
// (EncoderSink), the image-sequence writer, and an in-memory sink in the tests.
//
// Calling order: any number of write_frame, then finish or abort, all from one thread.
// interrupt may come from any other thread at any time.

#include "engine/media/encoder_config.h"
#include "model/app_error.h"
#include "model/app_settings.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace kestrel {

class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // One frame of the sink's size (straight RGBA, rows top to bottom); `frame_index` is its
  // timeline frame number.
  virtual Status write_frame(std::span<const std::byte> rgba, std::uint32_t frame_index) = 0;
  // Completes the output; its failure is the conversion's failure.
  virtual Status finish() = 0;
  // Gives the output up; never fails.
  virtual void abort() = 0;
  // Makes a write that is blocked now, and every later one, fail soon. Thread-safe, never blocks.
  virtual void interrupt() = 0;
};

// Builds the sink for one output: `config` describes it (for an image sequence, output_path is
// the sequence folder).
using FrameSinkFactory =
    std::function<Result<std::unique_ptr<FrameSink>>(const EncoderConfig& config, const AppSettings& settings)>;

}  // namespace kestrel
