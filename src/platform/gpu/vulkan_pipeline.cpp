// The solid-fill pipeline: its shaders, its layout (one 64-byte push constant, the pixel-to-clip
// transform) and its fixed-function state.

#include "base/try.h"
#include "platform/gpu/vulkan_target.h"
#include "solid_fill_frag.spv.h"
#include "solid_fill_vert.spv.h"

#include <array>
#include <cstddef>
#include <span>

namespace kestrel::platform::gpu {

namespace {

// The two shader modules, which serve only pipeline creation and are released after it.
class ShaderModules {
 public:
  // Keeps the device handle without owning it, so the device must outlive this object, whose
  // destructor uses it.
  explicit ShaderModules(VkDevice d) : d_(d) {}
  // A copy would hold the same two handles and destroy each of them a second time.
  ShaderModules(const ShaderModules&) = delete;
  ShaderModules& operator=(const ShaderModules&) = delete;
  // Runs on success and on failure alike. A module that was not created is still VK_NULL_HANDLE,
  // which vkDestroyShaderModule ignores.
  ~ShaderModules() {
    vkDestroyShaderModule(d_, vert, nullptr);
    vkDestroyShaderModule(d_, frag, nullptr);
  }

  // Creates the vertex module first and stops there if that fails, leaving frag null for the
  // destructor.
  GpuResult<void> make() {
    KESTREL_TRY(make_module(k_solid_fill_vert, &vert));
    return make_module(k_solid_fill_frag, &frag);
  }

  VkShaderModule vert = VK_NULL_HANDLE;
  VkShaderModule frag = VK_NULL_HANDLE;

 private:
  GpuResult<void> make_module(std::span<const std::uint32_t> code, VkShaderModule* out) const {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes although pCode points to 32-bit words: a 5-word span gives
    // 20, where size() would give 5.
    info.codeSize = code.size_bytes();
    info.pCode = code.data();
    return vk_check(vkCreateShaderModule(d_, &info, nullptr, out), "GPU shader creation");
  }

  VkDevice d_;
};

// Both shaders must name their entry point "main". The literal has static storage, so pName stays
// valid after the struct is returned by value.
VkPipelineShaderStageCreateInfo stage(VkShaderStageFlagBits which, VkShaderModule module) {
  VkPipelineShaderStageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage = which;
  info.module = module;
  info.pName = "main";
  return info;
}

VkPipelineRasterizationStateCreateInfo filled_triangles() {
  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // With culling off, triangles of either winding are drawn, so a transform that mirrors an axis
  // loses none of them.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  // Zero-initialisation would leave 0 here, and Vulkan requires exactly 1.0 unless the wideLines
  // feature is enabled, even when no lines are drawn.
  raster.lineWidth = 1.0f;
  return raster;
}

// Straight-alpha source-over: colour = src × src.a + dst × (1 − src.a), alpha = src.a + dst.a × (1 − src.a).
VkPipelineColorBlendAttachmentState source_over() {
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = VK_TRUE;
  blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.colorBlendOp = VK_BLEND_OP_ADD;
  // Alpha takes a factor of ONE, unlike colour. Source alpha 0.5 over an opaque target gives 0.5 +
  // 1 × 0.5 = 1, so it stays opaque; SRC_ALPHA here would give 0.25 + 0.5 = 0.75.
  blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.alphaBlendOp = VK_BLEND_OP_ADD;
  // A zero mask would discard every channel, so all four are named.
  blend.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  return blend;
}

// The fixed-function state of the solid fill over a width × height target: triangle lists of
// one 32-byte vertex, the whole target as viewport and scissor, one sample, source-over. Its
// create infos point into it, so it is made where it is used and never copied.
struct FixedFunctions {
  // Default member initialisers run before this body, so the pointers and counts set here are not
  // overwritten. At 800 × 600, clip x from −1 to 1 maps to 0 to 800, and clip y −1 lands on the
  // top row.
  FixedFunctions(std::uint32_t width, std::uint32_t height)
      : viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1}, scissor{{0, 0}, {width, height}} {
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    vertex_input.vertexAttributeDescriptionCount = 2;
    vertex_input.pVertexAttributeDescriptions = attributes.data();
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend_state.attachmentCount = 1;
    blend_state.pAttachments = &blend;
  }
  FixedFunctions(const FixedFunctions&) = delete;
  FixedFunctions& operator=(const FixedFunctions&) = delete;

  // One 32-byte vertex: position at 0, colour at 8 (uv at 24 is not read).
  VkVertexInputBindingDescription binding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  // Locations 0 and 1 must match the vertex shader's inputs. offsetof follows a moved field, but
  // the formats still need y right after x, and r, g, b, a as four consecutive floats.
  std::array<VkVertexInputAttributeDescription, 2> attributes{
      {{0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(Vertex, x)},
       {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(Vertex, r)}}};
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  VkViewport viewport;
  VkRect2D scissor;
  VkPipelineViewportStateCreateInfo viewport_state{};
  VkPipelineRasterizationStateCreateInfo raster = filled_triangles();
  VkPipelineMultisampleStateCreateInfo multisample{};
  VkPipelineColorBlendAttachmentState blend = source_over();
  VkPipelineColorBlendStateCreateInfo blend_state{};
};

}  // namespace

// Reads dev, width, height and load_pass, so these must be set beforehand, and stores its results
// in pipeline_layout and pipeline. If the last step fails, pipeline_layout already holds a created
// layout.
GpuResult<void> Target::State::make_pipeline() {
  VkDevice d = dev->device;
  ShaderModules modules(d);
  KESTREL_TRY(modules.make());

  // 64 bytes hold a 4 × 4 matrix of 32-bit floats (16 × 4), within the 128 bytes every Vulkan
  // device offers. Only the vertex stage sees them, so pushes must name that stage.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 64};
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push;
  KESTREL_TRY(
      vk_check(vkCreatePipelineLayout(d, &layout_info, nullptr, &pipeline_layout), "GPU pipeline layout creation"));

  const std::array stages{stage(VK_SHADER_STAGE_VERTEX_BIT, modules.vert),
                          stage(VK_SHADER_STAGE_FRAGMENT_BIT, modules.frag)};
  // Named rather than temporary, because info points into it until vkCreateGraphicsPipelines
  // returns.
  const FixedFunctions fixed(width, height);
  // No dynamic state is set, so viewport and scissor are fixed at creation and a different target
  // size needs a new pipeline.
  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = static_cast<std::uint32_t>(stages.size());
  info.pStages = stages.data();
  info.pVertexInputState = &fixed.vertex_input;
  info.pInputAssemblyState = &fixed.assembly;
  info.pViewportState = &fixed.viewport_state;
  info.pRasterizationState = &fixed.raster;
  info.pMultisampleState = &fixed.multisample;
  info.pColorBlendState = &fixed.blend_state;
  info.layout = pipeline_layout;
  // The pipeline can be used only in render passes compatible with load_pass.
  info.renderPass = load_pass;
  info.subpass = 0;
  return vk_check(vkCreateGraphicsPipelines(d, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline), "GPU pipeline creation");
}

}  // namespace kestrel::platform::gpu
