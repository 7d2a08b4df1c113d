#pragma once
// The one picture type of the engine: decoded bitmaps, watermark pictures and cut or resized
// frames. The renderer's RenderedFrame, the video decoders' VideoFrame and a mesh's
// ShapeTexture carry the same layout under their own names; SharedPixels is how a picture is held
// by more than one owner.

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, straight RGBA, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A decoded picture's bytes shared by everything that shows it (the bitmap character, the
// JPEG-stream frames and every mesh textured with it); never changed once made.
using SharedPixels = std::shared_ptr<const std::vector<std::uint8_t>>;

inline SharedPixels share_pixels(std::vector<std::uint8_t>&& rgba) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
}

}  // namespace kestrel
