#pragma once
// Host-visible buffers: the staging rows and the geometry. Private to src/platform/gpu.

#include "platform/gpu/vulkan_device.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel::platform::gpu {

// A buffer with its own memory, mapped for as long as it lives when host-visible. A plain value:
// its owner releases it with the device that made it.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint8_t* mapped = nullptr;
  VkDeviceSize size = 0;

  void release(VkDevice device);
  std::span<std::uint8_t> bytes() const { return {mapped, static_cast<std::size_t>(size)}; }
};

// A coherent, mapped buffer of `size` bytes for `usage`.
GpuResult<Buffer> make_host_buffer(const Device::State& dev, VkDeviceSize size, VkBufferUsageFlags usage);

}  // namespace kestrel::platform::gpu
