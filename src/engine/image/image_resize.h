#pragma once
// Resampling of straight RGBA pictures with a triangle (bilinear) filter, separable, whose
// support widens with the reduction factor when scaling down so every source pixel counts.
// Colours are weighted by their alpha, so fully transparent pixels lend no colour to edges.

#include <cstdint>
#include <span>
#include <vector>

namespace kestrel {

// `rgba` holds src_width × src_height × 4 bytes (all four sizes at least 1); the result holds
// dst_width × dst_height × 4 bytes.
std::vector<std::uint8_t> resize_triangle(std::span<const std::uint8_t> rgba, std::uint32_t src_width,
                                          std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height);

}  // namespace kestrel
