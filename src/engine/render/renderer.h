#pragma once
// The renderer interface: the engine draws every frame through one Renderer, chosen once when
// the engine is built (the GPU renderer when one can be created, otherwise the CPU renderer).

#include "engine/render/render_mesh.h"
#include "model/app_error.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrel {

// One finished image: width × height × 4 bytes, RGBA straight alpha, rows top to bottom.
// Renderers return timestamp 0.0 and frame index 0; the engine fills them in.
struct RenderedFrame {
  std::vector<std::uint8_t> rgba;
  double timestamp = 0.0;
  std::uint32_t frame_index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct RenderSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RenderSize&) const = default;
};

class Renderer {
 public:
  virtual ~Renderer() = default;

  // Fills the render target with the background word (see background_word).
  virtual void clear(std::uint32_t background) = 0;
  // Draws each shape, in order, as a solid mesh in its colour over the target.
  virtual void draw_shapes(std::span<const RenderShape> shapes) = 0;
  // One whole frame: the background, then the shapes.
  virtual RenderedFrame render(std::uint32_t background, std::span<const RenderShape> shapes) = 0;
  // A picture of src_width × src_height texels scaled by nearest neighbour to the output size
  // over the background.
  virtual RenderedFrame render_bitmap(std::span<const std::uint8_t> picture, std::uint32_t src_width,
                                      std::uint32_t src_height, std::uint32_t background) = 0;
  virtual RenderSize size() const = 0;
  // The owner's cancel, looked at while a frame is drawn: once it is set, the frame being drawn
  // may end unfinished (the owner then discards it). A renderer whose frames end soon anyway
  // may ignore it.
  virtual void set_stop(const std::atomic<bool>* /*stop*/) {}
};

}  // namespace kestrel
