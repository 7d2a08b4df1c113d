#pragma once
// Picture files for codec and watermark tests.

#include <cstdint>
#include <vector>

namespace kestrel::test {

// A valid one-pixel PNG whose header then declares width × height (CRC fixed up), so a decoder
// that trusts the header before checking it would allocate for the declared size.
std::vector<std::uint8_t> png_declaring_size(std::uint32_t width, std::uint32_t height);

}  // namespace kestrel::test
