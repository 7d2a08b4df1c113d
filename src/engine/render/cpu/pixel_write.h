#pragma once
// The CPU renderer's pixel writes: colour bytes from unit floats and the integer source-over
// blend onto straight-alpha RGBA pixels. Shared by the triangle walk and the outline fill.

#include "base/saturate.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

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

// n pixels from p on set to the four bytes of `pixel`. A run of pixels is a run of 4-byte
// words, and the C library's wmemset fills one with the widest stores the processor has (its
// wchar_t is 4 bytes here), at about the cost of a memset; a run too short to repay the call, or
// one not on a word boundary, is stored two pixels at a time.
inline void fill_pixels(std::uint8_t* p, std::size_t n, const std::uint8_t (&pixel)[4]) {
  static_assert(sizeof(wchar_t) == 4, "a pixel is filled as one wchar_t");
  constexpr std::size_t kShort = 16;
  if (n >= kShort && reinterpret_cast<std::uintptr_t>(p) % alignof(wchar_t) == 0) {
    wchar_t word;
    std::memcpy(&word, pixel, 4);
    std::wmemset(reinterpret_cast<wchar_t*>(p), word, n);
    return;
  }
  std::uint8_t pair[8];
  std::memcpy(pair, pixel, 4);
  std::memcpy(pair + 4, pixel, 4);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) std::memcpy(p + 4 * i, pair, 8);
  if (i < n) std::memcpy(p + 4 * i, pixel, 4);
}

// The span x0..x1 of one row in one colour: opaque spans are plain fills; translucent ones blend
// each pixel, reusing the last result while the pixels underneath repeat (a flat area blends to
// one value, so the blend runs once per change of the underlying colour).
inline void put_span(std::uint8_t* p, std::size_t n, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0 || n == 0) return;
  if (a == 255) {
    const std::uint8_t pixel[4] = {r, g, b, 255};
    fill_pixels(p, n, pixel);
    return;
  }
  std::uint8_t under[4];
  std::uint8_t blended[4];
  std::memcpy(under, p, 4);
  blend_pixel(p, r, g, b, a);
  std::memcpy(blended, p, 4);
  for (std::size_t i = 1; i < n; ++i) {
    std::uint8_t* q = p + 4 * i;
    if (std::memcmp(q, under, 4) != 0) {
      std::memcpy(under, q, 4);
      blend_pixel(q, r, g, b, a);
      std::memcpy(blended, q, 4);
    } else {
      std::memcpy(q, blended, 4);
    }
  }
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
