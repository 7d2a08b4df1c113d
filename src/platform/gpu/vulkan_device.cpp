/*
 * Turns the adapter chosen from the process's probe into a logical device with one graphics queue.
 * Device::create copies what later steps need out of the probe into a shared State, then makes the
 * device; buffer and image creation ask that State for a memory type. The State waits for the GPU
 * and destroys the device when its last owner lets go.
 */
#include "platform/gpu/vulkan_device.h"

#include "platform/gpu/vulkan_probe.h"

#include <memory>
#include <utility>

namespace kestrel::platform::gpu {

Device::State::~State() {
  // Null when creation failed, so only a device that was really made is waited for and destroyed.
  if (device != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(device);
    vkDestroyDevice(device, nullptr);
  }
}

std::optional<std::uint32_t> Device::State::memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags required,
                                                        VkMemoryPropertyFlags preferred) const {
  // With type_bits 0b1010 only types 1 and 3 are tried; if both have the required flags but only 3
  // the preferred ones, 1 becomes the fallback and 3 is returned.
  std::optional<std::uint32_t> fallback;
  for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    if (!(type_bits & (1u << i))) continue;
    const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    if ((flags & preferred) == preferred) return i;
    if (!fallback) fallback = i;
  }
  return fallback;
}

Device::Device(std::shared_ptr<State> state) : state_(std::move(state)) {}
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

const std::string& Device::adapter_name() const { return state_->name; }
AdapterKind Device::adapter_kind() const { return state_->kind; }

GpuResult<Device> Device::create(bool allow_software) {
  const Probe& probe = current_probe();
  const std::optional<std::size_t> chosen = choose_adapter(probe.candidates, allow_software);
  if (!chosen) return std::unexpected(std::string(kNoAdapterText));

  auto state = std::make_shared<State>();
  // The probe's lists run in parallel, so the chosen index fits all three.
  state->physical = probe.physicals[*chosen];
  state->queue_family = probe.families[*chosen];
  state->name = probe.candidates[*chosen].name;
  state->kind = probe.candidates[*chosen].kind;
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(state->physical, &props);
  state->max_image_side = props.limits.maxImageDimension2D;
  vkGetPhysicalDeviceMemoryProperties(state->physical, &state->memory);

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = state->queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  if (const VkResult r = vkCreateDevice(state->physical, &device_info, nullptr, &state->device); r != VK_SUCCESS) {
    // A failed call may leave the handle unspecified, and ~State runs on this return.
    state->device = VK_NULL_HANDLE;
    return std::unexpected(std::string(kDeviceFailedPrefix) + vk_text(r));
  }
  vkGetDeviceQueue(state->device, state->queue_family, 0, &state->queue);
  return Device(std::move(state));
}

}  // namespace kestrel::platform::gpu
