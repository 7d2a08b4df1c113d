#pragma once
// One channel of the SWF ADPCM coding: IMA step sizes, and for each code size (2 to 5 bits) the
// step-index change of each magnitude. The decoder reads codes through it; a coder tries codes
// on a copy to find the one that comes nearest its sample.

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrel {

namespace adpcm_tables {
inline constexpr std::array<std::int32_t, 89> kSteps = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// By code size less 2, then by magnitude.
inline constexpr std::array<std::array<std::int32_t, 16>, 4> kIndexChanges = {{
    {-1, 2},
    {-1, -1, 2, 4},
    {-1, -1, -1, -1, 2, 4, 6, 8},
    {-1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 4, 6, 8, 10, 13, 16},
}};
}  // namespace adpcm_tables

struct AdpcmChannel {
  std::int32_t sample = 0;
  std::int32_t index = 0;  // into the step sizes, 0 to 88

  // One code of `bits` bits: its top bit the sign, the rest the magnitude in steps.
  std::int16_t next(std::uint32_t code, unsigned bits) {
    const std::uint32_t sign = 1u << (bits - 1);
    const std::int32_t step = adpcm_tables::kSteps[static_cast<std::size_t>(index)];
    std::int32_t delta = step >> (bits - 1);
    std::int32_t part = step;
    for (std::uint32_t mask = sign >> 1; mask != 0; mask >>= 1, part >>= 1) {
      if (code & mask) delta += part;
    }
    sample = std::clamp(code & sign ? sample - delta : sample + delta, -32768, 32767);
    index = std::clamp(index + adpcm_tables::kIndexChanges[bits - 2][code & (sign - 1)], 0, 88);
    return static_cast<std::int16_t>(sample);
  }
};

}  // namespace kestrel
