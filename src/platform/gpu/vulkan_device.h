#pragma once
// The state behind a Device: one adapter's logical device, its queue and memory types. Private
// to src/platform/gpu.

#include "platform/gpu/vulkan_common.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::platform::gpu {

struct Device::State {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  std::uint32_t max_image_side = 0;
  std::string name;
  AdapterKind kind = AdapterKind::Other;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The instance belongs to the process-wide probe and outlives every device.
  ~State();

  // A memory type allowed by `type_bits` with all of `required`, preferring one that also has
  // `preferred`.
  std::optional<std::uint32_t> memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags required,
                                           VkMemoryPropertyFlags preferred) const;
};

}  // namespace kestrel::platform::gpu
