// The target's colour image and its view, the two render passes over it and their framebuffer.

#include "base/try.h"
#include "platform/gpu/vulkan_target.h"

namespace kestrel::platform::gpu {

namespace {

// A pass with the target as its one colour attachment, loaded by `load` and stored. It keeps the
// image in the attachment layout; transition() moves it there and away.
GpuResult<void> make_render_pass(VkDevice d, VkAttachmentLoadOp load, VkRenderPass* pass) {
  VkAttachmentDescription attachment{};
  attachment.format = kTargetFormat;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = load;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Equal initial and final layouts mean the pass leaves the layout as it found it, so the value
  // tracked by transition() stays true after it.
  attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  return vk_check(vkCreateRenderPass(d, &info, nullptr, pass), "GPU render pass creation");
}

}  // namespace

// Fills image, image_memory and view in that order. An early return leaves the handles made so far
// in the State, whose destructor releases them.
GpuResult<void> Target::State::make_image() {
  VkDevice d = dev->device;
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = kTargetFormat;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  // Optimal tiling has a driver-defined memory order, so pixels reach the host through a copy into
  // the staging buffer.
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The image is drawn into, copied from by a readback and copied into by an upload; each use
  // needs its flag at creation.
  info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The first transition starts from this undefined layout, which discards contents: the image
  // holds nothing meaningful until a clear or an upload.
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  KESTREL_TRY(vk_check(vkCreateImage(d, &info, nullptr, &image), "GPU render target creation"));

  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(d, image, &req);
  // No property is required, since the host does not map this memory; device-local is preferred
  // and any type the image allows will do.
  const auto type = dev->memory_type(req.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) return std::unexpected(std::string("GPU render target creation failed: no memory type"));
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  KESTREL_TRY(vk_check(vkAllocateMemory(d, &alloc, nullptr, &image_memory), "GPU render target allocation"));
  // Memory must be bound before the view below is made.
  KESTREL_TRY(vk_check(vkBindImageMemory(d, image, image_memory, 0), "GPU render target allocation"));

  VkImageViewCreateInfo view_info{};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = kTargetFormat;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return vk_check(vkCreateImageView(d, &view_info, nullptr, &view), "GPU render target view creation");
}

// Needs the view from make_image. The two passes differ only in how they load: one clears, the
// other keeps what is there so that draws can add to it.
GpuResult<void> Target::State::make_passes() {
  VkDevice d = dev->device;
  KESTREL_TRY(make_render_pass(d, VK_ATTACHMENT_LOAD_OP_CLEAR, &clear_pass));
  KESTREL_TRY(make_render_pass(d, VK_ATTACHMENT_LOAD_OP_LOAD, &load_pass));
  VkFramebufferCreateInfo fb{};
  fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fb.renderPass = load_pass;  // compatible with the clear pass too
  fb.attachmentCount = 1;
  fb.pAttachments = &view;
  fb.width = width;
  fb.height = height;
  fb.layers = 1;
  return vk_check(vkCreateFramebuffer(d, &fb, nullptr, &framebuffer), "GPU framebuffer creation");
}

}  // namespace kestrel::platform::gpu
