/*
 * Makes and frees Vulkan buffers that the CPU writes and reads through a mapping that stays open.
 */
#include "platform/gpu/vulkan_buffer.h"

#include "base/try.h"

namespace kestrel::platform::gpu {

// Works on a half-made buffer too, since Vulkan ignores null handles. The reset to defaults makes
// a second call harmless, but another copy of the struct would still hold the freed handles.
void Buffer::release(VkDevice device) {
  if (mapped) vkUnmapMemory(device, memory);
  vkDestroyBuffer(device, buffer, nullptr);
  vkFreeMemory(device, memory, nullptr);
  *this = {};
}

GpuResult<Buffer> make_host_buffer(const Device::State& dev, VkDeviceSize size, VkBufferUsageFlags usage) {
  Buffer b;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  KESTREL_TRY(vk_check(vkCreateBuffer(dev.device, &info, nullptr, &b.buffer), "GPU buffer creation"));
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(dev.device, b.buffer, &req);
  // Coherent, so host writes before a submission and host reads after its fence need no
  // flushes; cached where offered, since the staging buffer is read back every frame.
  const auto type =
      dev.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                      VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
  if (!type) {
    b.release(dev.device);
    return std::unexpected(std::string("GPU buffer creation failed: no host-visible memory"));
  }
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The requirement can exceed the size asked for, so the allocation uses req.size while b.size
  // keeps the requested length.
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  VkResult r = vkAllocateMemory(dev.device, &alloc, nullptr, &b.memory);
  // Each step runs only if the one before it succeeded, so the single check below releases
  // whatever exists.
  if (r == VK_SUCCESS) r = vkBindBufferMemory(dev.device, b.buffer, b.memory, 0);
  void* mapped = nullptr;
  if (r == VK_SUCCESS) r = vkMapMemory(dev.device, b.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
  if (r != VK_SUCCESS) {
    b.release(dev.device);
    return failed("GPU buffer allocation", r);
  }
  b.mapped = static_cast<std::uint8_t*>(mapped);
  b.size = size;
  return b;
}

}  // namespace kestrel::platform::gpu
