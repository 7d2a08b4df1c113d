#pragma once
// Pieces shared by the image and the text watermark.

#include "base/log_targets.h"
#include "model/convert_settings.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrel::watermark_detail {

inline constexpr std::string_view kTarget = log::targets::kWatermark;

// The overlay's top-left pixel for an anchor: 10 pixels from the chosen edges, centred
// otherwise; subtractions stop at 0.
std::pair<std::int32_t, std::int32_t> place(WatermarkPosition position, std::uint32_t frame_width,
                                            std::uint32_t frame_height, std::uint32_t width, std::uint32_t height);

// The value limited to [lo, hi]; NaN counts as lo.
float clamp_finite(float value, float lo, float hi);

// The whole of a regular file of at most `max_bytes`, or why it cannot be read (a FIFO, a device
// or a larger file is refused before its body is read).
std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes);

}  // namespace kestrel::watermark_detail
