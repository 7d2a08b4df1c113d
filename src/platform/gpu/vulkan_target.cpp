// A Target's creation and release, its staging rows and its geometry.

#include "platform/gpu/vulkan_target.h"

#include "base/try.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrel::platform::gpu {

namespace {

// Copies rows of `row` bytes from `src` to `dst`, `src_pitch` and `dst_pitch` bytes apart, and
// stops at the first row whose range would run past the end of either side. The staging rows
// and the caller's packed rows (pitch = row) meet here in both directions.
void copy_rows(std::span<const std::uint8_t> src, std::size_t src_pitch, std::span<std::uint8_t> dst,
               std::size_t dst_pitch, std::size_t row, std::size_t rows) {
  for (std::size_t y = 0; y < rows; ++y) {
    if (y * dst_pitch + row > dst.size() || y * src_pitch + row > src.size()) break;
    std::memcpy(dst.data() + y * dst_pitch, src.data() + y * src_pitch, row);
  }
}

// Makes `buffer` hold `bytes`: a buffer that is too small (or not made yet) is replaced by a
// larger one, else it is reused.
GpuResult<void> fill(const Device::State& dev, Buffer& buffer, std::span<const std::byte> bytes,
                     VkBufferUsageFlags usage) {
  if (bytes.size() > buffer.size || buffer.buffer == VK_NULL_HANDLE) {
    // Grow geometrically so that a movie's frames settle on one buffer quickly.
    const VkDeviceSize size = std::max<VkDeviceSize>({bytes.size(), buffer.size * 2, 64 * 1024});
    auto grown = make_host_buffer(dev, size, usage);
    KESTREL_TRY(grown);
    buffer.release(dev.device);
    buffer = *grown;
  }
  if (!bytes.empty()) std::memcpy(buffer.mapped, bytes.data(), bytes.size());
  return {};
}

}  // namespace

Target::State::~State() {
  if (!dev) return;
  VkDevice d = dev->device;
  // Nothing may be released while the GPU might still read it.
  vkDeviceWaitIdle(d);
  vkDestroyFence(d, fence, nullptr);
  vkDestroyCommandPool(d, pool, nullptr);  // frees the command buffer
  indices.release(d);
  vertices.release(d);
  staging.release(d);
  vkDestroyPipeline(d, pipeline, nullptr);
  vkDestroyPipelineLayout(d, pipeline_layout, nullptr);
  vkDestroyFramebuffer(d, framebuffer, nullptr);
  vkDestroyRenderPass(d, load_pass, nullptr);
  vkDestroyRenderPass(d, clear_pass, nullptr);
  vkDestroyImageView(d, view, nullptr);
  vkDestroyImage(d, image, nullptr);
  vkFreeMemory(d, image_memory, nullptr);
}

Target::Target(std::unique_ptr<State> state) : state_(std::move(state)) {}
Target::Target(Target&&) noexcept = default;
Target& Target::operator=(Target&&) noexcept = default;
Target::~Target() = default;

GpuResult<Target> Target::create(const Device& device, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t limit = std::min(kMaxTargetSide, device.state_->max_image_side);
  if (width == 0 || height == 0 || width > limit || height > limit)
    return std::unexpected(
        fmt::format("Render target size {}x{} is outside 1 to {} pixels per side", width, height, limit));
  auto state = std::make_unique<State>();
  state->dev = device.state_;
  state->width = width;
  state->height = height;
  state->pitch = gpu::row_pitch(width);
  KESTREL_TRY(state->make_image());
  KESTREL_TRY(state->make_passes());
  KESTREL_TRY(state->make_pipeline());
  KESTREL_TRY(state->make_commands());
  auto staging = make_host_buffer(*state->dev, state->pitch * height,
                                  VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  KESTREL_TRY(staging);
  state->staging = *staging;
  return Target(std::move(state));
}

std::uint32_t Target::width() const { return state_->width; }
std::uint32_t Target::height() const { return state_->height; }
std::size_t Target::row_pitch() const { return state_->pitch; }

std::span<std::uint8_t> Target::staging() { return state_->staging.bytes(); }

void Target::copy_rows_out(std::span<std::uint8_t> rgba) const {
  const State& s = *state_;
  const std::size_t row = std::size_t{s.width} * 4;
  copy_rows(s.staging.bytes(), s.pitch, rgba, row, row, s.height);
}

void Target::copy_rows_in(std::span<const std::uint8_t> rgba) {
  State& s = *state_;
  const std::size_t row = std::size_t{s.width} * 4;
  copy_rows(rgba, row, s.staging.bytes(), s.pitch, row, s.height);
}

GpuResult<void> Target::set_geometry(std::span<const Vertex> vertices, std::span<const std::uint32_t> indices) {
  State& s = *state_;
  if (s.recording) return std::unexpected(std::string("GPU geometry changed while commands are recorded"));
  KESTREL_TRY(fill(*s.dev, s.vertices, std::as_bytes(vertices), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
  return fill(*s.dev, s.indices, std::as_bytes(indices), VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
}

}  // namespace kestrel::platform::gpu
