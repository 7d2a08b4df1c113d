/*
 * Checks which renderer make_renderer hands back and what it logs about that choice. Stub
 * factories that fail or succeed come first, then the program's own factory under environment
 * variables that allow a software device or hide the drivers. A log capture is open before each
 * renderer is made, so the Info or Warn line can be counted beside the type and size of the
 * result. The last test makes whole engines in a row and compares the adapter probe count after
 * the first with the count at the end.
 */
#include "engine/render_engine/renderer_factory.h"

#include "base/log.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/gpu/swf_gpu_renderer.h"
#include "engine/render/render_test_util.h"
#include "engine/render_engine/engine_test_util.h"
#include "platform/gpu/gpu.h"
#include "support/env.h"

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
  // The expected line formats the same AppError the stub returns, so the check holds whatever
  // prefix the error's formatter puts before its message.
  const std::string expected = fmt::format("[RenderEngine] GPU renderer failed ({}), falling back to CPU",
                                           AppError::render("No suitable GPU adapter found"));
  EXPECT_EQ(capture.count(log::Level::Warn, expected), 1u);
}

TEST(RendererSelection, KeepsTheGpuRendererWhenItIsMade) {
  log::Capture capture;
  // The stub passes a CpuRenderer off as the GPU choice, so no device is needed. The type
  // therefore cannot tell this path from the fallback; the two log counts below do.
  const auto gpu = [](std::uint32_t w, std::uint32_t h) -> Result<GpuRendererChoice> {
    return GpuRendererChoice{std::make_unique<CpuRenderer>(w, h), "TestGpu"};
  };
  const std::unique_ptr<Renderer> renderer = make_renderer(64, 48, gpu);
  EXPECT_EQ(renderer->size(), (RenderSize{64, 48}));
  EXPECT_EQ(capture.count(log::Level::Info, "[RenderEngine] Using GPU renderer (TestGpu) 64x48"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "GPU renderer failed"), 0u);
}

// The program's own factory on the real (software) Vulkan device of these machines.
class VulkanSelection : public ::testing::Test {
 protected:
  // Set in the constructor, so the variable is in place before a test body makes its renderer.
  VulkanSelection() { env_.set("KESTREL_GPU_ALLOW_SOFTWARE", "1"); }
  test::ScopedEnv env_;
  log::Capture capture_;
};

TEST_F(VulkanSelection, TakesTheGpuRendererAndNamesItsDevice) {
  const std::unique_ptr<Renderer> renderer = make_renderer(64, 48);
  const auto* gpu = dynamic_cast<GpuRenderer*>(renderer.get());
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(
      capture_.count(log::Level::Info, fmt::format("[RenderEngine] Using GPU renderer ({}) 64x48", gpu->api_name())),
      1u);
  // The text stops inside the parentheses, so this checks that the device name begins with
  // "Vulkan: ", which the line built from api_name() above would not show.
  EXPECT_EQ(capture_.count(log::Level::Info, "[RenderEngine] Using GPU renderer (Vulkan: "), 1u);
}

TEST_F(VulkanSelection, SizesWithoutARenderTargetFallBackToTheCpu) {
  // One width just below the range of 1 to 8192 and one just above it; the height of 10 is valid,
  // so the width alone causes the refusal.
  for (const auto& [w, h] : {std::pair{0u, 10u}, {8193u, 10u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    capture_.clear();
    const std::unique_ptr<Renderer> renderer = make_renderer(w, h);
    EXPECT_NE(dynamic_cast<CpuRenderer*>(renderer.get()), nullptr);
    EXPECT_EQ(renderer->size(), (RenderSize{w, h}));
    EXPECT_EQ(
        capture_.count(log::Level::Warn,
                       fmt::format("[RenderEngine] GPU renderer failed (Render error: Output size {}x{} is outside 1 "
                                   "to 8192 pixels per side), falling back to CPU",
                                   w, h)),
        1u);
  }
}

TEST_F(VulkanSelection, WithoutAVulkanDriverEveryFrameIsTheCpuRenderersFrame) {
  // Vulkan loaders differ in which of these two variables they read, so both name a missing driver
  // file, and both must be set before the renderer is made.
  env_.set("VK_ICD_FILENAMES", "no-such-driver.json");
  env_.set("VK_DRIVER_FILES", "no-such-driver.json");
  const std::unique_ptr<Renderer> renderer = make_renderer(64, 48);
  EXPECT_EQ(
      capture_.count(
          log::Level::Warn,
          "[RenderEngine] GPU renderer failed (Render error: No suitable GPU adapter found), falling back to CPU"),
      1u);
  CpuRenderer cpu(64, 48);
  // Four RGBA texels: opaque red, green at alpha 128, opaque blue, and a fully transparent one
  // that still carries colour.
  const std::vector<std::uint8_t> texels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255, 9, 9, 9, 0};
  const std::vector<RenderShape> shapes = {
      test::solid_rect(-2, -2, 70, 50, {0.2f, 0.4f, 0.6f, 1.0f}),
      test::textured_rect(5, 5, 30, 30, {share_pixels(std::vector<std::uint8_t>(texels)), 2, 2}),
      test::solid_shape({{10, 3}, {60, 20}, {20, 45}}, {0, 1, 2}, {1.0f, 0.9f, 0.1f, 0.4f})};
  const std::uint32_t background = background_word(10, 20, 30, 255);
  // Compared byte for byte, without tolerance, through both the shape path and the bitmap path.
  EXPECT_EQ(renderer->render(background, shapes).rgba, cpu.render(background, shapes).rgba);
  EXPECT_EQ(renderer->render_bitmap(texels, 2, 2, background).rgba, cpu.render_bitmap(texels, 2, 2, background).rgba);
}

// The program makes an engine per conversion and per preview load. They share one question to
// the Vulkan loader, and dropping them unloads no driver (an unloaded driver's leftovers are what
// the leak checker of the sanitizer build would report at exit), whether the software device is
// taken or refused.
TEST(RendererSelection, EnginesOfOneProcessAskTheVulkanLoaderOnceAndLeaveNothing) {
  test::ScopedEnv env;
  const test::Bytes file = test::movie({swf::SetBackgroundColor{.color = {0, 0, 255, 255}}, swf::ShowFrame{}});
  std::optional<std::size_t> after_first;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    env.set(platform::gpu::kAllowSoftwareEnv, i % 2 == 0 ? "1" : "0");
    // Each engine goes out of scope at the end of its pass, so the next one is made after the
    // previous was dropped.
    auto engine = make_swf_render_engine(40, 30);
    ASSERT_TRUE(engine.has_value());
    ASSERT_TRUE((*engine)->load_swf(file));
    ASSERT_TRUE((*engine)->prepare_frame(0));
    const Result<RenderedFrame> frame = (*engine)->render_frame(0);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(test::pixel(*frame, 20, 15), test::kBluePx);
    if (!after_first) after_first = platform::gpu::adapter_probe_count();
  }
  // Without this check, a counter stuck at zero would pass the comparison below.
  EXPECT_GE(*after_first, 1u);
  EXPECT_EQ(platform::gpu::adapter_probe_count(), *after_first);
}

}  // namespace
}  // namespace kestrel
