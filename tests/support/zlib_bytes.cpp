/*
 * Packs the input in one call: the buffer starts at zlib's worst-case bound, then shrinks to the
 * size compress wrote back; failure throws.
 */
#include "support/zlib_bytes.h"

#include <zlib.h>

#include <stdexcept>

namespace kestrel::test {

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<std::uint8_t> out(size);
  if (compress(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  out.resize(size);
  return out;
}

}  // namespace kestrel::test
