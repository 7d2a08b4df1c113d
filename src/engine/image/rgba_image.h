#pragma once
// The one picture type of the engine: decoded bitmaps, watermark pictures and cut or resized
// frames. The renderer's RenderedFrame, the video decoders' VideoFrame and a mesh's
// ShapeTexture carry the same layout under their own names.

#include <cstdint>
#include <vector>

namespace kestrel {

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, straight RGBA, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace kestrel
