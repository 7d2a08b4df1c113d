#pragma once
// Which texel each pixel of a textured span samples. The rule: at a pixel centre the texture
// coordinates are interpolated in double along the span, narrowed to float, scaled by the
// texture's size and truncated, held at the edge texel or (for a repeating texture) wrapped.
// `texel_at` computes that per pixel; `TexelStepper` walks the same texels with constant
// fixed-point steps and hands the few pixels it cannot decide to `texel_at`, so both give the
// same texel everywhere.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace kestrel::cpu_raster {

// One end of a span: its x and the texture coordinates there.
struct SpanEnd {
  double x = 0.0;
  double u = 0.0;
  double v = 0.0;
};

struct TextureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool repeat = false;
};

// A texel column or row held at the edge: c × size in single precision, limited to
// 0..size − 1 and truncated; NaN gives 0. The final integer limit matters for sizes past 2^24,
// where size − 1 is not representable as a float.
inline std::uint64_t clamped_index(float c, std::uint32_t size) {
  const float v = c * static_cast<float>(size);
  if (!(v > 0.0f)) return 0;
  const float top = static_cast<float>(size - 1);
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(std::min(v, top)), size - 1);
}

// A repeating fill: the coordinate's fraction picks the texel, so every whole step of the
// coordinate starts the picture again; NaN and infinities give 0.
inline std::uint64_t wrapped_index(float c, std::uint32_t size) {
  if (!std::isfinite(c)) return 0;
  const double f = static_cast<double>(c) - std::floor(static_cast<double>(c));
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(f * size), size - 1);
}

// The texel (row × width + column) that pixel x of the span from l to r samples, by the rule.
inline std::uint64_t texel_at(const TextureSize& tex, const SpanEnd& l, const SpanEnd& r, std::int64_t x) {
  const double s = std::clamp((static_cast<double>(x) + 0.5 - l.x) / (r.x - l.x), 0.0, 1.0);
  const auto u = static_cast<float>(l.u + s * (r.u - l.u));
  const auto v = static_cast<float>(l.v + s * (r.v - l.v));
  return tex.repeat ? wrapped_index(v, tex.height) * tex.width + wrapped_index(u, tex.width)
                    : clamped_index(v, tex.height) * tex.width + clamped_index(u, tex.width);
}

// The position origin + x × step at image column x, in unsigned arithmetic: the product may pass
// the signed range where the sum, a position on some span, does not.
inline std::int64_t position_at(std::int64_t origin, std::int64_t step, std::int64_t x) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(origin) +
                                   static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(step));
}

// One texture axis along a span, in 32.32 fixed point: the coordinate times the texture's size
// at the current pixel and its constant step per pixel. A repeating axis keeps its position in
// [0, period), the size in the same units, which the step (also reduced) leaves by at most one
// period.
struct TexelAxis {
  std::int64_t at = 0;
  std::int64_t step = 0;
  std::int64_t period = 0;  // 0: held at the edge
  std::int64_t last = 0;    // size − 1, the largest index

  void advance() {
    at += step;
    if (period != 0 && at >= period) at -= period;
  }
  std::uint64_t index() const {
    const std::int64_t whole = at >> 32;
    if (period != 0) return static_cast<std::uint64_t>(whole);
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(whole, 0, last));
  }
};

// Walks the texels of one span. Its fixed-point positions stay within `guard` of the rule's
// values (the single-precision products that the rule truncates): the rule's rounding is at most
// 2^-23 of a position's size, the stepping's at most 2^-32 per pixel. Where a position lies
// closer than that to a whole texel, the truncation could go either way, and that pixel is
// looked up by the rule; anywhere else both truncate to the same texel.
class TexelStepper {
 public:
  // The stepper for pixels x0..x1 of the span from l to r; none when the guarantee cannot be
  // given (coordinates that are not finite, positions beyond 2^30 texels, a guard too wide to
  // leave most pixels to the steps) and the span is looked up pixel by pixel.
  static std::optional<TexelStepper> make(const TextureSize& tex, const SpanEnd& l, const SpanEnd& r, std::int64_t x0,
                                          std::int64_t x1) {
    constexpr std::uint32_t kMaxSize = 1u << 24;  // every index below it is exact in a float
    if (tex.width > kMaxSize || tex.height > kMaxSize) return std::nullopt;
    if (!std::isfinite(l.u) || !std::isfinite(l.v) || !std::isfinite(r.u) || !std::isfinite(r.v)) return std::nullopt;
    const double span = r.x - l.x;
    const double pixels = static_cast<double>(x1 - x0) + 1.0;
    std::optional<Axis> u = axis(l.u, r.u, l.x, span, x0, x1, tex.width, tex.repeat);
    std::optional<Axis> v = axis(l.v, r.v, l.x, span, x0, x1, tex.height, tex.repeat);
    if (!u || !v) return std::nullopt;
    const double guard = std::max(u->largest, v->largest) * 0x1p-22 + (pixels + 2.0) * 0x1p-32 + 0x1p-40;
    if (!(guard < 0.125)) return std::nullopt;
    TexelStepper stepper;
    stepper.u_ = u->steps;
    stepper.v_ = v->steps;
    stepper.guard_ = static_cast<std::uint64_t>(std::ceil(guard * 0x1p32));
    return stepper;
  }

  // A span on one decided texel row of a texture held at the edge, its column positions inside
  // the texture: the loop walk_row<false> takes. Its positions are p(x) = origin + x × step at
  // image column x (32.32 fixed point), so spans of other rows with the same positions pick the
  // same columns.
  struct Upright {
    std::uint64_t row = 0;  // the row's first texel, row × width
    std::int64_t origin = 0;
    std::int64_t step = 0;
    std::uint64_t guard = 0;
    std::int64_t at(std::int64_t x) const { return position_at(origin, step, x); }
  };
  // The span's positions for x0..x0 + n − 1, or none for any other kind of span.
  std::optional<Upright> upright(std::int64_t x0, std::int64_t n, std::uint32_t width) const {
    if (u_.period != 0 || v_.step != 0 || near_whole(v_.at) || !inside(u_, n)) return std::nullopt;
    std::int64_t shift = 0;
    std::int64_t origin = 0;
    if (__builtin_mul_overflow(x0, u_.step, &shift) || __builtin_sub_overflow(u_.at, shift, &origin)) {
      return std::nullopt;
    }
    return Upright{v_.index() * width, origin, u_.step, guard_};
  }

  // True when a position lies within the guard of a whole texel, where the rule decides.
  static bool near_whole(std::int64_t at, std::uint64_t guard) {
    constexpr std::uint64_t kFraction = 0xffff'ffffu;
    return ((static_cast<std::uint64_t>(at) + guard) & kFraction) < 2 * guard;
  }

  // Calls draw(i, texel) for the span's pixels i = 0..n − 1 in order (n = x1 − x0 + 1 of make),
  // with texel = row × width + column; a pixel the steps cannot decide takes rule(i) instead.
  // The loop is picked once for the span: an upright picture (every pixel on one decided texel
  // row) steps only the column; a repeating texture wraps its positions; a texture held at the
  // edge whose positions all lie inside it needs no limits; only a span that reaches past the
  // texture's edge tests every position against both.
  template <class Draw, class Rule>
  void walk(std::int64_t n, std::uint32_t width, Draw&& draw, Rule&& rule) const {
    const bool wrap = u_.period != 0;
    if (v_.step == 0 && !near_whole(v_.at)) {
      const std::uint64_t row = v_.index() * width;
      if (wrap) return walk_row<true>(n, row, draw, rule);
      if (inside(u_, n)) return walk_row<false>(n, row, draw, rule);
    } else {
      if (wrap) return walk_both<true>(n, width, draw, rule);
      if (inside(u_, n) && inside(v_, n)) return walk_both<false>(n, width, draw, rule);
    }
    TexelAxis u = u_, v = v_;
    for (std::int64_t i = 0; i < n; ++i) {
      draw(i, near_whole(u.at) || near_whole(v.at) ? rule(i) : v.index() * width + u.index());
      u.advance();
      v.advance();
    }
  }

 private:
  // The stepped positions as they are, wrapped into the period when kWrap and otherwise known to
  // lie inside the texture, so that no limit is applied.
  template <bool kWrap>
  static void step(std::int64_t& at, std::int64_t by, std::int64_t period) {
    at += by;
    if constexpr (kWrap) {
      if (at >= period) at -= period;
    }
  }

  // The walks keep the steps in locals, out of reach of the pixel stores that draw makes.
  template <bool kWrap, class Draw, class Rule>
  void walk_row(std::int64_t n, std::uint64_t row, Draw& draw, Rule& rule) const {
    const TexelAxis a = u_;
    const std::uint64_t guard = guard_;
    std::int64_t u = a.at;
    for (std::int64_t i = 0; i < n; ++i) {
      draw(i, near_whole(u, guard) ? rule(i) : row + static_cast<std::uint64_t>(u >> 32));
      step<kWrap>(u, a.step, a.period);
    }
  }

  template <bool kWrap, class Draw, class Rule>
  void walk_both(std::int64_t n, std::uint32_t width, Draw& draw, Rule& rule) const {
    const TexelAxis a = u_, b = v_;
    const std::uint64_t guard = guard_;
    std::int64_t u = a.at, v = b.at;
    for (std::int64_t i = 0; i < n; ++i) {
      draw(i, near_whole(u, guard) || near_whole(v, guard)
                  ? rule(i)
                  : static_cast<std::uint64_t>(v >> 32) * width + static_cast<std::uint64_t>(u >> 32));
      step<kWrap>(u, a.step, a.period);
      step<kWrap>(v, b.step, b.period);
    }
  }

  // True when an axis held at the edge stays inside the texture over n pixels: its positions
  // change linearly, so the first and the last bound them all. The product is only formed where
  // it cannot overflow (|at| < 2^62 by make's limit, and here |step| × (n − 1) ≤ 2^62).
  static bool inside(const TexelAxis& a, std::int64_t n) {
    constexpr std::int64_t kReach = std::int64_t{1} << 62;
    const std::int64_t steps = n - 1;
    const std::int64_t magnitude = a.step < 0 ? -a.step : a.step;
    if (steps > 0 && magnitude > kReach / steps) return false;
    const std::int64_t end = a.at + steps * a.step;
    const auto in = [&](std::int64_t at) { return at >= 0 && (at >> 32) <= a.last; };
    return in(a.at) && in(end);
  }

  struct Axis {
    TexelAxis steps;
    double largest = 0.0;  // the largest magnitude of a position on the span, in texels
  };

  static std::optional<Axis> axis(double lc, double rc, double lx, double span, std::int64_t x0, std::int64_t x1,
                                  std::uint32_t size, bool repeat) {
    const double slope = (rc - lc) / span;
    const auto at = [&](std::int64_t x) { return (lc + (static_cast<double>(x) + 0.5 - lx) * slope) * size; };
    const double first = at(x0);
    const double step = slope * size;
    const double largest = std::max({std::fabs(first), std::fabs(at(x1)), std::fabs(lc * size), std::fabs(rc * size)});
    if (!(largest < 0x1p30) || !(std::fabs(step) < 0x1p30)) return std::nullopt;
    Axis a;
    a.largest = largest;
    a.steps.at = std::llround(first * 0x1p32);
    a.steps.step = std::llround(step * 0x1p32);
    a.steps.last = std::int64_t{size} - 1;
    if (repeat) {
      const std::int64_t period = std::int64_t{size} << 32;
      a.steps.period = period;
      a.steps.at = (a.steps.at % period + period) % period;
      a.steps.step = (a.steps.step % period + period) % period;
    }
    return a;
  }

  bool near_whole(std::int64_t at) const { return near_whole(at, guard_); }

  TexelAxis u_, v_;
  std::uint64_t guard_ = 0;
};

}  // namespace kestrel::cpu_raster
