#pragma once
// GpuRenderer: draws solid meshes on the GPU through the Vulkan layer into an off-screen target
// and reads every frame back. Bitmaps are rasterised on the CPU with rasterize_textured_mesh and
// uploaded, so that the list order holds: a run of textured shapes after solid ones reads the
// target back, draws its bitmaps over it and uploads it again.
//
// A frame is one submission and one fence wait (plus one more per textured run that follows
// solid shapes). When a submission fails, the frame is drawn by the CPU renderer instead, with a
// warning, and so is every later frame of this renderer.

#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/renderer.h"
#include "model/app_error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kestrel {

namespace platform::gpu {
class Target;
}

class GpuRenderer final : public Renderer {
 public:
  // How the renderer submits its recorded work and waits for it: the target's own submit. Tests
  // put a failing one in its place.
  using Submit = std::function<Status(platform::gpu::Target&)>;

  // Fails with a Render error for a side of 0 or above 8192 pixels, when no adapter qualifies
  // ("No suitable GPU adapter found"), when the device cannot be made ("GPU device creation
  // failed: ..."), or when the target cannot be made. A software device is taken only when
  // KESTREL_GPU_ALLOW_SOFTWARE=1.
  static Result<std::unique_ptr<GpuRenderer>> create(std::uint32_t width, std::uint32_t height, Submit submit = {});
  ~GpuRenderer() override;

  void clear(std::uint32_t background) override;
  void draw_shapes(std::span<const RenderShape> shapes) override;
  RenderedFrame render(std::uint32_t background, std::span<const RenderShape> shapes) override;
  RenderedFrame render_bitmap(std::span<const std::uint8_t> picture, std::uint32_t src_width, std::uint32_t src_height,
                              std::uint32_t background) override;
  RenderSize size() const override { return {width_, height_}; }

  // "Vulkan: <adapter name>".
  const std::string& api_name() const { return api_name_; }
  // True once a failed submission has handed the rest of this renderer's life to the CPU.
  bool on_cpu() const { return cpu_.has_value(); }

  // The device, target and reused geometry; made only by create.
  struct Gpu;
  GpuRenderer(std::unique_ptr<Gpu> gpu, std::uint32_t width, std::uint32_t height, std::string api_name);

 private:
  // True when `status` is a success; otherwise warns and hands the rest of the life to the CPU.
  bool gpu_ok(const Status& status);

  std::unique_ptr<Gpu> gpu_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::string api_name_;
  std::optional<CpuRenderer> cpu_;
};

}  // namespace kestrel
