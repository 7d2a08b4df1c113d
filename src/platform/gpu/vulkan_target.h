#pragma once
// The state behind a Target: everything made once per output size, and where recording stands.
// Its parts are made and used in files by object kind: vulkan_target.cpp (creation, staging
// rows, geometry), vulkan_image.cpp (the image, its view, the passes and the framebuffer),
// vulkan_pipeline.cpp (the solid-fill pipeline) and vulkan_recording.cpp (the command buffer,
// recording and submission). Private to src/platform/gpu.

#include "platform/gpu/vulkan_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::platform::gpu {

struct Target::State {
  std::shared_ptr<Device::State> dev;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pitch = 0;

  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory image_memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkRenderPass clear_pass = VK_NULL_HANDLE;  // loads by clearing
  VkRenderPass load_pass = VK_NULL_HANDLE;   // keeps the contents
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  Buffer staging;
  Buffer vertices;
  Buffer indices;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;

  // Recording state.
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  bool recording = false;
  bool in_pass = false;
  bool pipeline_bound = false;
  // The first failure of the command buffer (a reset, a begin or a submission) leaves the target
  // unusable: from then on nothing is recorded and every submit reports it.
  std::optional<std::string> broken;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Waits for the device, then releases whatever was made.
  ~State();

  GpuResult<void> make_image();
  GpuResult<void> make_passes();
  GpuResult<void> make_pipeline();
  GpuResult<void> make_commands();

  // Starts the command buffer unless it is recording already. False when nothing may be
  // recorded: the target is broken, or resetting or beginning the buffer failed, which breaks it.
  bool begin_if_needed();
  // For a command outside the passes: begin_if_needed, then ends a pass that is open and moves
  // the image to `next`. False when nothing may be recorded.
  bool begin_outside_pass(VkImageLayout next);
  // Begins `pass` over the whole target; `clear` is read by the clear pass only.
  void begin_pass(VkRenderPass pass, const VkClearValue* clear);
  void end_pass();
  // The whole image against the staging rows, row_pitch bytes apart.
  VkBufferImageCopy whole_copy() const;
  // A barrier between the previous command and the next one, moving the image to `next`.
  void transition(VkImageLayout next);
  // Resets the command buffer and begins recording into it.
  GpuResult<void> start_commands();
  // Ends the recording, submits it and waits for its fence.
  GpuResult<void> run_commands();
};

}  // namespace kestrel::platform::gpu
