#pragma once
// The process's one question to the Vulkan loader per driver environment: which adapters there
// are and what adapter choice needs to know of them. Private to src/platform/gpu.

#include "platform/gpu/vulkan_common.h"

#include <cstdint>
#include <vector>

namespace kestrel::platform::gpu {

// What the Vulkan loader answered about this machine's adapters, for one driver environment.
struct Probe {
  VkInstance instance = VK_NULL_HANDLE;
  std::vector<VkPhysicalDevice> physicals;
  std::vector<AdapterCandidate> candidates;
  // The graphics queue family of each candidate (0 where it has none).
  std::vector<std::uint32_t> families;
};

// The probe for the current driver environment, made on first use; its address is stable for
// the process's life.
const Probe& current_probe();

}  // namespace kestrel::platform::gpu
