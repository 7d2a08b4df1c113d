#pragma once
// Rounding of a colour value computed in single precision, without a library call per channel.

#include <cstdint>

namespace kestrel {

// round(v) with halves away from zero, limited to 0..255 (NaN gives 0). Exact: for 0 <= v < 256
// the truncation and the fraction v - trunc(v) are both exact in single precision.
inline std::uint8_t round_to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const int whole = static_cast<int>(v);
  return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

}  // namespace kestrel
