#pragma once
// Float-to-integer conversion that saturates at the integer's range and maps NaN to 0, truncating
// toward zero in between.

#include <cmath>
#include <concepts>
#include <limits>

namespace kestrel {

template <std::integral I, std::floating_point F>
constexpr I saturate_cast(F value) {
  if (std::isnan(value)) return 0;
  // Both limits are powers of two (or one less), so min is exact and max rounds up to 2^n:
  // anything at or above that bound is out of range.
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
  if (value <= lo) return std::numeric_limits<I>::min();
  if (value >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

}  // namespace kestrel
