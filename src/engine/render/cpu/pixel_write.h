#pragma once
// The CPU renderer's pixel writes: colour bytes from unit floats and the integer source-over
// blend onto straight-alpha RGBA pixels. Shared by the triangle walk and the outline fill.

#include <algorithm>
#include <cstdint>

#include "base/saturate.h"

namespace kestrel::cpu_raster {

// c × 255 in single precision, limited to 0..255 and truncated (0.5 gives 127); NaN gives 0.
inline std::uint8_t unit_to_byte(float c) { return saturate_cast<std::uint8_t>(c * 255.0f); }

// Integer source-over of a straight-alpha source (alpha 1..254) onto a straight-alpha pixel;
// the result stays straight alpha (divided by the new alpha).
inline void blend_pixel(std::uint8_t* p, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  if (p[3] == 255) {
    // The common case, the same arithmetic with F = 255 × (255 − a) and new alpha 255, so that
    // the divisor is the constant 255.
    const std::uint32_t k = 255 - a;
    p[0] = static_cast<std::uint8_t>((r * a + p[0] * k) / 255);
    p[1] = static_cast<std::uint8_t>((g * a + p[1] * k) / 255);
    p[2] = static_cast<std::uint8_t>((b * a + p[2] * k) / 255);
    return;
  }
  const std::uint32_t f = std::uint32_t{p[3]} * (255 - a);
  const std::uint32_t na = a + f / 255;  // at least a, so at least 1; at most 255
  const auto channel = [&](std::uint32_t c, std::uint32_t d) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * a + d * f / 255) / na));
  };
  p[0] = channel(r, p[0]);
  p[1] = channel(g, p[1]);
  p[2] = channel(b, p[2]);
  p[3] = static_cast<std::uint8_t>(na);
}

inline void put_pixel(std::uint8_t* p, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0) return;
  if (a == 255) {
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
  } else {
    blend_pixel(p, r, g, b, a);
  }
}

}  // namespace kestrel::cpu_raster
