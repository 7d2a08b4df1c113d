/*
 * Tries the GPU first and settles for the CPU: a creation error travels as a value through the
 * factory's result, so make_renderer can log the cause and still hand back a renderer.
 */
#include "engine/render_engine/renderer_factory.h"

#include "base/log.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/gpu/swf_gpu_renderer.h"

namespace kestrel {

namespace {
constexpr std::string_view kTarget = log::targets::kSwfRenderEngine;
}

GpuRendererFactory gpu_renderer_factory() {
  return [](std::uint32_t width, std::uint32_t height) -> Result<GpuRendererChoice> {
    auto gpu = GpuRenderer::create(width, height);
    if (!gpu) return std::unexpected(gpu.error());
    // Read before the renderer is moved out of gpu in the return below.
    std::string name = (*gpu)->api_name();
    return GpuRendererChoice{std::move(*gpu), std::move(name)};
  };
}

std::unique_ptr<Renderer> make_renderer(std::uint32_t width, std::uint32_t height, const GpuRendererFactory& make_gpu) {
  Result<GpuRendererChoice> gpu =
      make_gpu ? make_gpu(width, height) : std::unexpected(AppError::render("No GPU renderer available"));
  if (gpu && gpu->renderer) {
    log::info(kTarget, "[RenderEngine] Using GPU renderer ({}) {}x{}", gpu->api_name, width, height);
    return std::move(gpu->renderer);
  }
  // Reached on an error or on a success holding a null renderer; gpu.error() may be read only in
  // the first case.
  const AppError error = gpu ? AppError::render("GPU renderer factory returned no renderer") : gpu.error();
  log::warn(kTarget, "[RenderEngine] GPU renderer failed ({}), falling back to CPU", error);
  return std::make_unique<CpuRenderer>(width, height);
}

}  // namespace kestrel
