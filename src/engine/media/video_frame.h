#pragma once
// One decoded picture of an embedded video stream.

#include <cstdint>
#include <vector>

namespace kestrel {

// The most bytes one decoded video frame may take. Sizes come from the movie's data, so larger
// frames are refused before anything is allocated for them.
inline constexpr std::uint64_t kVideoFrameByteLimit = 512ull * 1024 * 1024;

struct VideoFrame {
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, straight RGBA, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const VideoFrame&) const = default;
};

}  // namespace kestrel
