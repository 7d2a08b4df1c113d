#pragma once
// Image and text watermarks: each is prepared once per run as an overlay sized and placed for
// the output frame, then composited on every frame (log target kestrel_lib::engine::watermark).

#include "model/app_error.h"
#include "model/convert_settings.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace kestrel {

struct WatermarkOverlay {
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, straight RGBA
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;  // top-left pixel in the output frame
  std::int32_t y = 0;
  float opacity = 0.0f;  // 0 to 1, multiplies the overlay's alpha

  // Blends the overlay into the frame's colours where it overlaps; the frame's alpha is kept.
  // A frame shorter than frame_width × frame_height × 4 bytes is left alone.
  void apply(std::span<std::uint8_t> frame, std::uint32_t frame_width, std::uint32_t frame_height) const;
};

// The watermark image decoded, scaled (0.05 to 1) and fitted inside the frame less a 20-pixel
// margin, then placed 10 pixels from the chosen edges. Failure: AppError::Pipeline.
Result<WatermarkOverlay> prepare_image_watermark(const WatermarkConfig& config, std::uint32_t frame_width,
                                                 std::uint32_t frame_height);

// The text drawn in the fill colour with an outline ring, in the first system font that has a
// glyph for every character of the text (else the first font). Failure: AppError::Pipeline.
Result<WatermarkOverlay> render_text_watermark(const TextWatermarkConfig& config, std::uint32_t frame_width,
                                               std::uint32_t frame_height);
// The same with the candidate font files given, in order of preference.
Result<WatermarkOverlay> render_text_watermark(const TextWatermarkConfig& config, std::uint32_t frame_width,
                                               std::uint32_t frame_height,
                                               std::span<const std::filesystem::path> font_files);

}  // namespace kestrel
