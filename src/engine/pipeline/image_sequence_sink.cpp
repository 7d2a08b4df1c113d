/*
 * Writes each frame straight to its own image file, keeping nothing between frames but the
 * settings and the interrupt flag.
 */
#include "engine/pipeline/image_sequence_sink.h"

#include "engine/frame/image_sequence.h"

namespace kestrel {

ImageSequenceSink::ImageSequenceSink(const EncoderConfig& config)
    : folder_(config.output_path),
      format_(config.format),
      quality_(config.quality),
      width_(config.width),
      height_(config.height) {}

Status ImageSequenceSink::write_frame(std::span<const std::byte> rgba, std::uint32_t frame_index) {
  // Looked at only before a frame, so an image already being written is not stopped by it.
  if (interrupted_.load()) return std::unexpected(AppError::encoder("Image sequence writing interrupted"));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(rgba.data()), rgba.size());
  return write_image_frame(bytes, width_, height_, folder_, frame_index, format_, quality_);
}

}  // namespace kestrel
