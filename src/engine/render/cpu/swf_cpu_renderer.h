#pragma once
// CpuRenderer: the software renderer. A scanline rasteriser that draws triangle meshes straight
// into an RGBA image; it is the pixel reference the GPU renderer is compared against.

#include "engine/render/cpu/texel_columns.h"
#include "engine/render/renderer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestrel {

class CpuRenderer final : public Renderer {
 public:
  CpuRenderer(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  // The CPU renderer keeps no target between calls, so these two do nothing.
  void clear(std::uint32_t) override {}
  void draw_shapes(std::span<const RenderShape>) override {}

  RenderedFrame render(std::uint32_t background, std::span<const RenderShape> shapes) override;
  RenderedFrame render_bitmap(std::span<const std::uint8_t> picture, std::uint32_t src_width, std::uint32_t src_height,
                              std::uint32_t background) override;
  RenderSize size() const override { return {width_, height_}; }
  // Looked at before each shape and every few dozen triangles, so that a frame of many large
  // fills answers a cancel within milliseconds.
  void set_stop(const std::atomic<bool>* stop) override { stop_ = stop; }

 private:
  // A band of rows is drawn while its bytes stay in the processor's cache.
  static constexpr std::int64_t kBandBytes = 192 * 1024;
  // Triangle visits beyond one per triangle that banding may add to a frame.
  static constexpr std::uint64_t kRepeatedTriangleVisits = 16 * 1024;

  std::optional<RenderedFrame> render_in_bands(std::uint32_t background, std::span<const RenderShape> shapes);

  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  std::uint32_t width_;
  std::uint32_t height_;
  const std::atomic<bool>* stop_ = nullptr;
  // Scratch of render_in_bands, kept between frames: the rows [first, second) each shape reaches.
  std::vector<std::pair<std::int64_t, std::int64_t>> shape_rows_;
  // The texel columns of upright pictures, kept between bands and frames.
  cpu_raster::TexelColumnTables texel_columns_;
};

// A new frame of width × height filled with the background word.
RenderedFrame background_frame(std::uint32_t width, std::uint32_t height, std::uint32_t background);

// Draws one solid mesh in the shape's colour into an RGBA image of width × height.
void rasterize_solid_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                          const RenderShape& shape);

// Draws one textured mesh (nearest texel, no filtering; coordinates held at the edge texel, or
// wrapped for a repeating texture) into an RGBA image of width × height. A shape without a texture, or with an empty one, draws nothing.
void rasterize_textured_mesh(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                             const RenderShape& shape);

// The picture scaler behind render_bitmap (both renderers): nearest neighbour, source bytes copied
// as they are (no blending); pixels the picture has no bytes for keep the background.
RenderedFrame scale_picture(std::span<const std::uint8_t> picture, std::uint32_t src_width, std::uint32_t src_height,
                            std::uint32_t background, std::uint32_t width, std::uint32_t height);

}  // namespace kestrel
