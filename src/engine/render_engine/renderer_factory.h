#pragma once
// Chooses the renderer an engine draws with: the GPU renderer when one can be created,
// otherwise the CPU renderer.

#include "engine/render/renderer.h"

#include <functional>
#include <memory>
#include <string>

namespace kestrel {

// What a GPU renderer factory hands back: the renderer and the name of the GPU layer it runs on.
struct GpuRendererChoice {
  std::unique_ptr<Renderer> renderer;
  std::string api_name;
};
using GpuRendererFactory = std::function<Result<GpuRendererChoice>(std::uint32_t width, std::uint32_t height)>;

// The program's GPU renderer: a GpuRenderer over Vulkan, named "Vulkan: <adapter name>".
GpuRendererFactory gpu_renderer_factory();

// Picks the engine's renderer: the GPU one when `make_gpu` succeeds (logged at info), else a
// CpuRenderer with a warning naming the error. Never fails. An empty factory means no GPU.
std::unique_ptr<Renderer> make_renderer(std::uint32_t width, std::uint32_t height,
                                        const GpuRendererFactory& make_gpu = gpu_renderer_factory());

}  // namespace kestrel
