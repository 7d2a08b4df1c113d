#include "engine/image/image_resize.h"

#include "engine/image/pixel_math.h"

#include <algorithm>
#include <cmath>
#include <deque>

namespace kestrel {
namespace {

// The source samples and normalised weights of one destination sample.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Triangle kernel 1 - |t| over a support of one source pixel, stretched by the reduction
// factor when shrinking, centred on the destination sample's centre in source coordinates.
std::vector<Taps> axis_taps(std::uint32_t src, std::uint32_t dst) {
  const double ratio = static_cast<double>(src) / dst;
  const double stretch = std::max(ratio, 1.0);
  std::vector<Taps> taps(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - stretch));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + stretch));
    const std::uint32_t first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lo, 0, src - 1));
    const std::uint32_t end = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hi, first + 1, src));
    Taps& t = taps[i];
    t.first = first;
    double sum = 0;
    for (std::uint32_t s = first; s < end; ++s) {
      const double w = std::max(0.0, 1.0 - std::abs((s + 0.5 - centre) / stretch));
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      // Cannot happen for a centre inside the source; keep the nearest sample all the same.
      t.weights.assign(t.weights.size(), 0.0f);
      t.weights[0] = 1.0f;
    } else {
      for (float& w : t.weights) w = static_cast<float>(w / sum);
    }
  }
  return taps;
}

}  // namespace

std::vector<std::uint8_t> resize_triangle(std::span<const std::uint8_t> rgba, std::uint32_t src_width,
                                          std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height) {
  std::vector<std::uint8_t> out(std::size_t{dst_width} * dst_height * 4, 0);
  if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0 ||
      rgba.size() < std::size_t{src_width} * src_height * 4) {
    return out;
  }
  const std::vector<Taps> columns = axis_taps(src_width, dst_width);
  const std::vector<Taps> rows = axis_taps(src_height, dst_height);

  // One source row resized horizontally, as alpha-weighted colour and alpha (4 floats per pixel).
  auto horizontal = [&](std::uint32_t y) {
    std::vector<float> line(std::size_t{dst_width} * 4, 0.0f);
    const std::uint8_t* src = rgba.data() + std::size_t{y} * src_width * 4;
    for (std::uint32_t x = 0; x < dst_width; ++x) {
      const Taps& t = columns[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = src + (std::size_t{t.first} + k) * 4;
        const float wa = t.weights[k] * p[3];
        acc[0] += wa * p[0];
        acc[1] += wa * p[1];
        acc[2] += wa * p[2];
        acc[3] += wa;
      }
      std::copy(acc, acc + 4, line.begin() + std::size_t{x} * 4);
    }
    return line;
  };

  // Source rows resized so far, kept while a later output row still needs them; the windows
  // of successive output rows only move down, so memory stays at one window of rows.
  std::deque<std::vector<float>> cache;
  std::uint32_t cache_first = 0;
  for (std::uint32_t y = 0; y < dst_height; ++y) {
    const Taps& t = rows[y];
    while (!cache.empty() && cache_first < t.first) cache.pop_front(), ++cache_first;
    if (cache.empty()) cache_first = t.first;
    while (cache_first + cache.size() < t.first + t.weights.size()) {
      cache.push_back(horizontal(cache_first + static_cast<std::uint32_t>(cache.size())));
    }
    std::uint8_t* dst = out.data() + std::size_t{y} * dst_width * 4;
    for (std::uint32_t x = 0; x < dst_width; ++x, dst += 4) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = cache[t.first - cache_first + k].data() + std::size_t{x} * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
      }
      if (acc[3] <= 0.0f) continue;  // fully transparent: stays (0, 0, 0, 0)
      for (int c = 0; c < 3; ++c) dst[c] = round_to_byte(acc[c] / acc[3]);
      dst[3] = round_to_byte(acc[3]);
    }
  }
  return out;
}

}  // namespace kestrel
