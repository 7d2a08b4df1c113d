#pragma once
// zlib streams for fixtures (lossless bitmaps, Screen Video blocks).

#include <cstdint>
#include <span>
#include <vector>

namespace kestrel::test {

// The bytes as one complete zlib stream at the default level.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes);

}  // namespace kestrel::test
