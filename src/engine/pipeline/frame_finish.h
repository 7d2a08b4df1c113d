#pragma once
// The per-frame work between rendering and writing, settled once per run: background, crop or
// resize to the encode size, then the image and the text watermark.

#include "engine/frame/frame_ops.h"
#include "engine/frame/watermark.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrel {

struct FrameFinish {
  std::uint32_t render_width = 0;
  std::uint32_t render_height = 0;
  std::uint32_t encode_width = 0;  // even, at least 2
  std::uint32_t encode_height = 0;
  std::optional<RgbColor> background;  // flatten onto it (only when alpha is not kept)
  std::optional<CropConfig> crop;      // in render pixels
  std::optional<WatermarkOverlay> image_overlay;
  std::optional<WatermarkOverlay> text_overlay;

  // Turns a frame at the render size into one at the encode size. The buffer is changed in
  // place; only a crop or a resize makes a new one.
  void apply(std::vector<std::uint8_t>& rgba) const;
};

}  // namespace kestrel
