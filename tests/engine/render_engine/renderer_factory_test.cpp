#include "engine/render_engine/renderer_factory.h"

#include "base/log.h"
#include "engine/render/cpu/swf_cpu_renderer.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(RendererSelection, FallsBackToTheCpuWithTheGpuError) {
  log::Capture capture;
  const auto no_adapter = [](std::uint32_t, std::uint32_t) -> Result<GpuRendererChoice> {
    return std::unexpected(AppError::render("No suitable GPU adapter found"));
  };
  const std::unique_ptr<Renderer> renderer = make_renderer(64, 48, no_adapter);
  ASSERT_NE(dynamic_cast<CpuRenderer*>(renderer.get()), nullptr);
  EXPECT_EQ(renderer->size(), (RenderSize{64, 48}));
  const std::string expected = fmt::format("[RenderEngine] GPU renderer failed ({}), falling back to CPU",
                                           AppError::render("No suitable GPU adapter found"));
  EXPECT_EQ(capture.count(log::Level::Warn, expected), 1u);
}

TEST(RendererSelection, KeepsTheGpuRendererWhenItIsMade) {
  log::Capture capture;
  const auto gpu = [](std::uint32_t w, std::uint32_t h) -> Result<GpuRendererChoice> {
    return GpuRendererChoice{std::make_unique<CpuRenderer>(w, h), "TestGpu"};
  };
  const std::unique_ptr<Renderer> renderer = make_renderer(64, 48, gpu);
  EXPECT_EQ(renderer->size(), (RenderSize{64, 48}));
  EXPECT_EQ(capture.count(log::Level::Info, "[RenderEngine] Using GPU renderer (TestGpu) 64x48"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "GPU renderer failed"), 0u);
}

}  // namespace
}  // namespace kestrel
