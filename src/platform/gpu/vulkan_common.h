#pragma once
// What every Vulkan file of the GPU layer shares: the target's pixel format, the fence timeout
// and the texts of failures. Private to src/platform/gpu: vulkan.h stays out of gpu.h.

#include "platform/gpu/gpu.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::platform::gpu {

inline constexpr VkFormat kTargetFormat = VK_FORMAT_R8G8B8A8_UNORM;
// How long a submission may take before the device counts as hung.
inline constexpr std::uint64_t kFenceTimeoutNs = 30ull * 1000 * 1000 * 1000;

// The name of a result ("VK_ERROR_DEVICE_LOST"), or its number where it has no name here.
std::string vk_text(VkResult r);

// "<what> failed: <result>".
std::unexpected<std::string> failed(std::string_view what, VkResult r);

// Nothing for VK_SUCCESS, else failed(what, r): for KESTREL_TRY around a Vulkan call.
GpuResult<void> vk_check(VkResult r, std::string_view what);

}  // namespace kestrel::platform::gpu
