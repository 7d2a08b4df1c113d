// The command buffer and its fence: recording clears, draws, uploads and readbacks in call
// order, with the barriers and layout changes between them, and submitting what was recorded.

#include "base/try.h"
#include "platform/gpu/vulkan_target.h"

#include <array>

namespace kestrel::platform::gpu {

namespace {

// The transform from target pixels (origin top left, y down) to Vulkan clip space, whose y also
// points down: (x, y) → (2x / w − 1, 2y / h − 1). Column by column.
std::array<float, 16> pixel_to_clip(std::uint32_t width, std::uint32_t height) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // The last column holds the offset of −1. In an 800 × 600 target, pixel (0, 0) lands on (−1,
  // −1), (400, 300) on (0, 0) and (800, 600) on (1, 1).
  return {2.0f / w, 0,        0, 0,  //
          0,        2.0f / h, 0, 0,  //
          0,        0,        1, 0,  //
          -1,       -1,       0, 1};
}

}  // namespace

// Each handle goes straight into the state, so when a later step fails, the destructor releases
// what was already made; destroying a null handle does nothing.
GpuResult<void> Target::State::make_commands() {
  VkDevice d = dev->device;
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets start_commands reset the single command buffer by itself; without this flag Vulkan allows
  // only the whole pool to be reset.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = dev->queue_family;
  KESTREL_TRY(vk_check(vkCreateCommandPool(d, &pool_info, nullptr, &pool), "GPU command pool creation"));
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  KESTREL_TRY(vk_check(vkAllocateCommandBuffers(d, &alloc, &commands), "GPU command buffer allocation"));
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  return vk_check(vkCreateFence(d, &fence_info, nullptr, &fence), "GPU fence creation");
}

GpuResult<void> Target::State::start_commands() {
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  // Each recording is submitted once at most and is reset before the next. The reset needs the GPU
  // to be done with the buffer, which the fence wait in run_commands ensures.
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  KESTREL_TRY(vk_check(vkResetCommandBuffer(commands, 0), "GPU command buffer reset"));
  return vk_check(vkBeginCommandBuffer(commands, &begin), "GPU command recording start");
}

bool Target::State::begin_if_needed() {
  if (!recording) {
    // Set even when the start fails: the failure is kept in `broken`, and submit reports it, since
    // clear, draw, upload and read_back return nothing.
    recording = true;
    // A broken target is never submitted again, so nothing more is recorded into it.
    if (!broken) {
      if (auto started = start_commands(); !started) broken = started.error();
    }
  }
  return !broken;
}

bool Target::State::begin_outside_pass(VkImageLayout next) {
  if (!begin_if_needed()) return false;
  // The open pass has to end first: neither the layout change in transition nor the copies that
  // callers record next are allowed inside a render pass.
  end_pass();
  transition(next);
  return true;
}

// No layout change is recorded here, so callers first move the image to the colour attachment
// layout. The pass stays open for later draws until end_pass.
void Target::State::begin_pass(VkRenderPass pass, const VkClearValue* clear) {
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = pass;
  begin.framebuffer = framebuffer;
  begin.renderArea = {{0, 0}, {width, height}};
  begin.clearValueCount = clear ? 1 : 0;
  begin.pClearValues = clear;
  vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
  in_pass = true;
}

void Target::State::end_pass() {
  if (!in_pass) return;
  vkCmdEndRenderPass(commands);
  in_pass = false;
  // Bindings and push constants don't carry over to a newly begun command buffer, and set_geometry
  // may replace the buffers between submissions. As submit also ends the pass here, the first draw
  // of each recording binds everything again.
  pipeline_bound = false;
}

VkBufferImageCopy Target::State::whole_copy() const {
  VkBufferImageCopy copy{};
  // Vulkan counts the row length in texels of 4 bytes, so a pitch of 1024 bytes becomes 256. The
  // padding after `width` texels is skipped.
  copy.bufferRowLength = static_cast<std::uint32_t>(pitch / 4);  // in texels
  copy.bufferImageHeight = height;
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {width, height, 1};
  return copy;
}

void Target::State::transition(VkImageLayout next) {
  // One full barrier between commands: the few per frame cost nothing next to the draws, and it
  // orders every hazard between them (the image, and the staging buffer that an upload reads
  // and a later readback overwrites).
  VkMemoryBarrier memory{};
  memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  memory.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  memory.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  // The first transition starts from UNDEFINED, which lets the driver drop the old contents; later
  // ones name the real layout and so keep the pixels. The barrier matters even when both layouts
  // are equal, as with two uploads in a row.
  barrier.oldLayout = layout;
  barrier.newLayout = next;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &memory,
                       0, nullptr, 1, &barrier);
  // Tracks the layout as of the last recorded command, not the last executed one, so it carries
  // over correctly from one recording to the next.
  layout = next;
}

GpuResult<void> Target::State::run_commands() {
  VkDevice d = dev->device;
  KESTREL_TRY(vk_check(vkEndCommandBuffer(commands), "GPU command recording"));
  // The fence is still signalled from the previous submission. Submitting needs it unsignalled,
  // and the wait below would otherwise return at once.
  KESTREL_TRY(vk_check(vkResetFences(d, 1, &fence), "GPU fence reset"));
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  KESTREL_TRY(vk_check(vkQueueSubmit(dev->queue, 1, &submit, fence), "GPU submission"));
  // Waiting here makes submit synchronous: after a success the staging rows can be read and the
  // geometry buffers rewritten without the GPU still using them.
  return vk_check(vkWaitForFences(d, 1, &fence, VK_TRUE, kFenceTimeoutNs), "GPU wait");
}

void Target::clear(const ClearColor& color) {
  State& s = *state_;
  if (!s.begin_outside_pass(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL)) return;
  VkClearValue value{};
  for (int i = 0; i < 4; ++i) value.color.float32[i] = static_cast<float>(color[i]);
  // Clearing is the pass's load operation, so a clear always opens a new pass, even right after
  // draws. Draws that follow join this pass.
  s.begin_pass(s.clear_pass, &value);
}

void Target::draw(std::uint32_t first_index, std::uint32_t index_count) {
  State& s = *state_;
  // Before set_geometry has made both buffers there is nothing to bind. The index range is not
  // checked against the indices that were set; the caller must keep it inside them.
  if (index_count == 0 || s.vertices.buffer == VK_NULL_HANDLE || s.indices.buffer == VK_NULL_HANDLE) return;
  if (!s.begin_if_needed()) return;
  // A pass opened by a clear or an earlier draw is continued. After an upload or a readback a new
  // one opens that keeps the pixels.
  if (!s.in_pass) {
    s.transition(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    s.begin_pass(s.load_pass, nullptr);
  }
  if (!s.pipeline_bound) {
    vkCmdBindPipeline(s.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline);
    const std::array<float, 16> transform = pixel_to_clip(s.width, s.height);
    vkCmdPushConstants(s.commands, s.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof transform,
                       transform.data());
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(s.commands, 0, 1, &s.vertices.buffer, &offset);
    vkCmdBindIndexBuffer(s.commands, s.indices.buffer, 0, VK_INDEX_TYPE_UINT32);
    s.pipeline_bound = true;
  }
  // The range counts indices, not bytes: first_index 6 with index_count 3 draws one triangle from
  // indices 6, 7 and 8, if the pipeline draws triangle lists.
  vkCmdDrawIndexed(s.commands, index_count, 1, first_index, 0, 0);
}

// Only records the copy. The staging rows are read when the GPU runs it during submit, so they
// must stay unchanged until then.
void Target::upload() {
  State& s = *state_;
  if (!s.begin_outside_pass(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)) return;
  const VkBufferImageCopy copy = s.whole_copy();
  vkCmdCopyBufferToImage(s.commands, s.staging.buffer, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
}

// The pixels reach the staging rows only once submit has succeeded, replacing whatever the rows
// held.
void Target::read_back() {
  State& s = *state_;
  if (!s.begin_outside_pass(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)) return;
  const VkBufferImageCopy copy = s.whole_copy();
  vkCmdCopyImageToBuffer(s.commands, s.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.staging.buffer, 1, &copy);
  // The host reads the buffer once the fence has signalled.
  VkBufferMemoryBarrier to_host{};
  // The fence alone tells the host that the copy has finished; this barrier also makes the written
  // bytes visible to host reads.
  to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.buffer = s.staging.buffer;
  to_host.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(s.commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                       &to_host, 0, nullptr);
}

GpuResult<void> Target::submit() {
  State& s = *state_;
  // Tested before `recording`, so a failed start is reported rather than submitted. With nothing
  // recorded, submit succeeds without touching the queue.
  if (s.broken) return std::unexpected(*s.broken);
  if (!s.recording) return {};
  s.end_pass();
  // Cleared before the run, so that the next command starts a new recording and set_geometry is
  // accepted again.
  s.recording = false;
  auto done = s.run_commands();
  if (!done) s.broken = done.error();
  return done;
}

}  // namespace kestrel::platform::gpu
