#pragma once
// Per-frame operations between rendering and writing: crop, nearest-neighbour resize, flattening
// onto a background colour, colour-text parsing and mapping a stage-pixel crop onto the render
// size. Frames are straight RGBA, rows top to bottom without padding. Nothing here logs or
// fails: a byte length that does not match the size gives an unchanged, empty or zero-filled
// result, and every read is checked against the given bytes.

#include "engine/image/rgba_image.h"
#include "model/convert_settings.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrel {

struct RgbColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const RgbColor&) const = default;
};

// The rectangle `crop` (in frame pixels) cut out of the frame, moved inside it and given even
// sides of at least 2 (a frame 1 pixel in a direction stays 1). A frame of zero size, or a
// rectangle covering the whole frame, gives a copy.
RgbaImage crop_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     const CropConfig& crop);

// Nearest-neighbour resize to dst_width × dst_height. Source pixels past the given bytes give
// zero pixels; same sizes give a copy of at most src_width × src_height × 4 bytes.
std::vector<std::uint8_t> resize_nearest(std::span<const std::uint8_t> rgba, std::uint32_t src_width,
                                         std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height);

// "#RRGGBB" (white space around it and any number of leading '#' allowed, either letter case).
// A two-character group may also be '+' and one hex digit, read as that digit.
std::optional<RgbColor> parse_hex_color(std::string_view text);

// Composites every pixel over the opaque colour and makes the frame opaque. A buffer shorter
// than width × height × 4 bytes is left unchanged.
void flatten_on_background(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                           RgbColor background);

// The crop rectangle in render pixels: `crop` (stage pixels) scaled by render ÷ stage size, or
// the whole render frame when there is none, then fitted as crop_frame fits it. None when the
// result is the whole render frame; an odd render size so yields its even part without a crop.
std::optional<CropConfig> scale_crop_rect(const std::optional<CropConfig>& crop, std::uint32_t stage_width,
                                          std::uint32_t stage_height, std::uint32_t render_width,
                                          std::uint32_t render_height);

}  // namespace kestrel
