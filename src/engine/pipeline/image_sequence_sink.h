#pragma once
// The image-sequence writer as a FrameSink: each frame becomes one numbered image file in the
// sequence folder. Nothing is undone on abort: the images written so far stay.

#include "engine/media/frame_sink.h"

#include <atomic>
#include <filesystem>

namespace kestrel {

class ImageSequenceSink final : public FrameSink {
 public:
  // `config.output_path` is the (existing) sequence folder; format, quality, width and height
  // come from the config too.
  explicit ImageSequenceSink(const EncoderConfig& config);

  Status write_frame(std::span<const std::byte> rgba, std::uint32_t frame_index) override;
  Status finish() override { return {}; }
  void abort() override {}
  void interrupt() override { interrupted_.exchange(true); }

 private:
  std::filesystem::path folder_;
  OutputFormat format_;
  std::uint8_t quality_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace kestrel
