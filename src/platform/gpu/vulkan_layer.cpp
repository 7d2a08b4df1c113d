// The Vulkan side of the GPU layer: the only translation unit that sees vulkan.h, so the device,
// the target and their helpers live together here.

#include "platform/gpu/gpu.h"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/no_destructor.h"

#include "solid_fill_frag.spv.h"
#include "solid_fill_vert.spv.h"

namespace kestrel::platform::gpu {

namespace {

// The adapter check, the image, its view and the render passes all use this one format and must
// agree on it. Its four bytes per texel are also built into the row pitch and into whole_copy's
// division by 4.
constexpr VkFormat kTargetFormat = VK_FORMAT_R8G8B8A8_UNORM;
// How long a submission may take before the device counts as hung.
constexpr std::uint64_t kFenceTimeoutNs = 30ull * 1000 * 1000 * 1000;

// Codes without a case fall back to their number, so an unexpected result still shows up in the
// error text: VK_INCOMPLETE becomes "VkResult 5".
std::string vk_text(VkResult r) {
  switch (r) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    default: return fmt::format("VkResult {}", static_cast<int>(r));
  }
}

// Returns the unexpected wrapper itself, so a function with any GpuResult type can return it
// directly.
std::unexpected<std::string> failed(std::string_view what, VkResult r) {
  return std::unexpected(fmt::format("{} failed: {}", what, vk_text(r)));
}

// A type without a case counts as Other, which choose_adapter ranks behind the real and virtual
// GPUs but ahead of a CPU device.
AdapterKind kind_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return AdapterKind::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return AdapterKind::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return AdapterKind::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return AdapterKind::Cpu;
    default: return AdapterKind::Other;
  }
}

// Gives the first family with graphics support. Vulkan lets a graphics queue do transfers as well,
// so this one family serves the draws and the staging copies alike. With no such family the
// adapter stays listed but choose_adapter skips it.
std::optional<std::uint32_t> graphics_queue_family(VkPhysicalDevice physical) {
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  for (std::uint32_t i = 0; i < count; ++i)
    if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) return i;
  return std::nullopt;
}

// Both bits are needed because the pipeline blends into the target, and the optimal-tiling
// features are the ones that count because make_image asks for that tiling. Comparing with the
// whole mask rejects a device that offers only one of the two.
bool has_rgba8_target(VkPhysicalDevice physical) {
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(physical, kTargetFormat, &props);
  const VkFormatFeatureFlags wanted = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  return (props.optimalTilingFeatures & wanted) == wanted;
}

// The transform from target pixels (origin top left, y down) to Vulkan clip space, whose y also
// points down: (x, y) → (2x / w − 1, 2y / h − 1). Column by column.
std::array<float, 16> pixel_to_clip(std::uint32_t width, std::uint32_t height) {
  // For a 200 x 100 target the pixel (50, 100) becomes (2 * 50 / 200 - 1, 2 * 100 / 100 - 1) =
  // (-0.5, 1): a quarter of the way across, on the bottom edge.
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  return {2.0f / w, 0, 0, 0,  //
          0, 2.0f / h, 0, 0,  //
          0, 0, 1, 0,         //
          -1, -1, 0, 1};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device

namespace {

// What the Vulkan loader answered about this machine's adapters, for one driver environment.
struct Probe {
  // The physical devices below belong to this instance and are valid only while it exists, so it
  // is not destroyed when a Device goes away.
  VkInstance instance = VK_NULL_HANDLE;
  // The three lists run in parallel: index i means the same adapter in each, and choose_adapter's
  // result is used on all of them.
  std::vector<VkPhysicalDevice> physicals;
  std::vector<AdapterCandidate> candidates;
  // The graphics queue family of each candidate (0 where it has none).
  std::vector<std::uint32_t> families;
};

// The loader reads these to decide which drivers it loads, so each value set is its own probe.
std::string driver_environment() {
  // Each value ends in a newline so that neighbouring values cannot run together: "a" then "b"
  // gives a different key from "ab" followed by nothing.
  std::string key;
  for (const char* name : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES"}) {
    const char* value = std::getenv(name);
    key += value ? value : "";
    key += '\n';
  }
  return key;
}

// Fills a fresh probe. On each early return the three lists stay empty, which choose_adapter
// answers with no choice, so Device::create reports kNoAdapterText instead of a loader error.
void ask_loader(Probe& probe) {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "kestrel";
  app.pEngineName = "kestrel";
  // The calls in this layer are all core 1.0, so the instance asks for no more than that.
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app;
  // Without a driver (none installed, or VK_ICD_FILENAMES naming a missing file) the loader
  // refuses the instance or lists no device: either way there is no adapter.
  if (vkCreateInstance(&instance_info, nullptr, &probe.instance) != VK_SUCCESS) {
    probe.instance = VK_NULL_HANDLE;
    return;
  }
  std::uint32_t count = 0;
  if (vkEnumeratePhysicalDevices(probe.instance, &count, nullptr) != VK_SUCCESS || count == 0) return;
  std::vector<VkPhysicalDevice> physicals(count);
  // Only negative codes are errors. VK_INCOMPLETE is positive and means that more adapters exist
  // than the array had room for; those that were written are still usable, and the resize below
  // trims the list to their count.
  if (vkEnumeratePhysicalDevices(probe.instance, &count, physicals.data()) < 0) return;
  physicals.resize(count);
  for (VkPhysicalDevice physical : physicals) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical, &props);
    const std::optional<std::uint32_t> family = graphics_queue_family(physical);
    // The name sits in a fixed-size array; strnlen bounds the read to that array.
    probe.candidates.push_back({std::string(props.deviceName, strnlen(props.deviceName, sizeof props.deviceName)),
                                kind_of(props.deviceType), family.has_value(), has_rgba8_target(physical)});
    // An entry is added even without a graphics family, to keep the lists in step. That 0 is not a
    // real choice: has_graphics_queue is false for the same index, so the candidate is not
    // selected.
    probe.families.push_back(family.value_or(0));
  }
  probe.physicals = std::move(physicals);
}

// The state behind the one-time probing, reached through probes() and its lock.
struct Probes {
  // A null pointer marks an environment that has not been probed yet; current_probe fills it in.
  std::map<std::string, std::unique_ptr<Probe>> by_environment;
  // Counts attempts, including those that found no adapter.
  std::size_t asked = 0;
};

// Making an instance loads every installed driver and destroying it unloads them again. Loading
// costs tens of milliseconds and tens of MiB, and some drivers (the software one among them)
// leave an allocation behind at each unload. So the loader is asked once per process (per driver
// environment) and its instance, with the drivers it loaded, is kept until the process exits.
Guarded<Probes>& probes() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together.
  static NoDestructor<Guarded<Probes>> all;
  return *all;
}

// The probe for the current driver environment; its address is stable for the process's life.
const Probe& current_probe() {
  // The access is held while the loader is being asked, so a second caller waits for the finished
  // probe instead of starting its own.
  auto access = probes().lock();
  // operator[] inserts a null pointer for a new key, which the test below takes as not yet asked.
  std::unique_ptr<Probe>& slot = access->by_environment[driver_environment()];
  if (!slot) {
    slot = std::make_unique<Probe>();
    ask_loader(*slot);
    // Counted whatever the outcome. An empty probe is kept as well, so later calls in the same
    // environment fail at once without asking the loader again.
    ++access->asked;
  }
  return *slot;
}

}  // namespace

// The count is copied out while the temporary access still exists, at the end of the full
// expression.
std::size_t adapter_probe_count() { return probes().lock()->asked; }

// Shared by the Device and each Target made from it. Device::create fills it once; afterwards
// targets read the handles, limits and memory types from it.
struct Device::State {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  // Targets of one device submit to this same queue, and Vulkan requires calls on one queue to be
  // serialised by the caller.
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  // The device's own limit for 2D images; Target::create combines it with kMaxTargetSide.
  std::uint32_t max_image_side = 0;
  std::string name;
  AdapterKind kind = AdapterKind::Other;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The instance belongs to the process-wide probe and outlives every device.
  ~State() {
    // Null when vkCreateDevice failed. Otherwise the last owner is going away, and a device must
    // be idle before it is destroyed.
    if (device != VK_NULL_HANDLE) {
      vkDeviceWaitIdle(device);
      vkDestroyDevice(device, nullptr);
    }
  }

  // A memory type allowed by `type_bits` with all of `required`, preferring one that also has
  // `preferred`.
  std::optional<std::uint32_t> memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags required,
                                           VkMemoryPropertyFlags preferred) const {
    // Suppose type_bits is 0b0110 and types 1 and 2 are both visible and coherent, but only type 2
    // is cached. Type 0 is skipped, type 1 becomes the fallback, and type 2 is returned. Without
    // the cached type the loop ends and returns 1; if neither had the required flags the result
    // would be empty.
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
};

Device::Device(std::shared_ptr<State> state) : state_(std::move(state)) {}
// A moved-from Device holds a null state_, so it may only be assigned to or destroyed; the
// accessors below dereference the pointer.
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

const std::string& Device::adapter_name() const { return state_->name; }
AdapterKind Device::adapter_kind() const { return state_->kind; }

// Works on the cached probe, so a repeated call costs one device creation. The State is complete
// before the Device is constructed, which means that a Device returned here has a live device and
// queue.
GpuResult<Device> Device::create(bool allow_software) {
  const Probe& probe = current_probe();
  const std::optional<std::size_t> chosen = choose_adapter(probe.candidates, allow_software);
  if (!chosen) return std::unexpected(std::string(kNoAdapterText));

  auto state = std::make_shared<State>();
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
    // Vulkan may leave the output handle unspecified after a failure. The State is destroyed on
    // this return, and its destructor must not touch such a handle.
    state->device = VK_NULL_HANDLE;
    return std::unexpected(std::string(kDeviceFailedPrefix) + vk_text(r));
  }
  // Index 0 is the one queue requested above.
  vkGetDeviceQueue(state->device, state->queue_family, 0, &state->queue);
  return Device(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// Target

namespace {

// A buffer with its own memory, mapped for as long as it lives when host-visible.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint8_t* mapped = nullptr;
  // The size asked for, which can be smaller than the allocation behind it. set_geometry compares
  // against it to decide whether to grow.
  VkDeviceSize size = 0;

  // Also cleans up a buffer that was only partly made: destroying or freeing a null handle does
  // nothing, and mapped is set only once everything has succeeded. The GPU must be done with the
  // buffer. Copies of this struct share the same handles, so just one of them may be released.
  void release(VkDevice device) {
    if (mapped) vkUnmapMemory(device, memory);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, memory, nullptr);
    *this = {};
  }
};

// Creates the buffer, finds memory for it, binds and maps it. On failure nothing stays allocated;
// on success the caller owns the result and must release it with the same device.
GpuResult<Buffer> make_host_buffer(const Device::State& dev, VkDeviceSize size, VkBufferUsageFlags usage) {
  Buffer b;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Nothing exists yet at this point, so there is nothing to release.
  if (const VkResult r = vkCreateBuffer(dev.device, &info, nullptr, &b.buffer); r != VK_SUCCESS)
    return failed("GPU buffer creation", r);
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(dev.device, b.buffer, &req);
  // Coherent, so host writes before a submission and host reads after its fence need no
  // flushes; cached where offered, since the staging buffer is read back every frame.
  const auto type = dev.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                    VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
  if (!type) {
    b.release(dev.device);
    return std::unexpected(std::string("GPU buffer creation failed: no host-visible memory"));
  }
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // Alignment can make the required size larger than the size requested.
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  // The chain stops at the first failure and r keeps that code, so the one check below covers
  // allocating, binding and mapping.
  VkResult r = vkAllocateMemory(dev.device, &alloc, nullptr, &b.memory);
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

}  // namespace

// Holds the Vulkan objects of one target together with the recording state. Target's methods
// record into `commands` through the helpers here, which track what is open and which layout the
// image will have; submit closes the recording, runs it and waits.
struct Target::State {
  // Keeps the logical device alive until the destructor below has released everything made from
  // it.
  std::shared_ptr<Device::State> dev;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes between staging rows: a width of 100 is rounded up to 128 texels, which gives 512 bytes,
  // of which 400 hold pixels.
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
  // Null until the first set_geometry; draw checks for this.
  Buffer vertices;
  Buffer indices;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;

  // Recording state.
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  // True from the first recorded command until submit. While it is set the geometry must not
  // change, and set_geometry refuses.
  bool recording = false;
  // True between begin_pass and end_pass. Copies and barriers are recorded outside a pass, so they
  // end it first.
  bool in_pass = false;
  // Tells draw that the pipeline, the transform and the geometry buffers are already bound in the
  // current pass.
  bool pipeline_bound = false;
  // A failed submission leaves the target unusable.
  std::optional<std::string> broken;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // Without a device no object can have been made.
    if (!dev) return;
    VkDevice d = dev->device;
    // Nothing may be released while the GPU might still read it.
    vkDeviceWaitIdle(d);
    // Users go before what they use: the pipeline before its layout, the framebuffer before its
    // passes and the view, the view before the image, the image before its memory. A target that
    // failed halfway has null handles here, which Vulkan ignores.
    vkDestroyFence(d, fence, nullptr);
    vkDestroyCommandPool(d, pool, nullptr);  // frees the command buffer
    indices.release(d);
    vertices.release(d);
    staging.release(d);
    vkDestroyPipeline(d, pipeline, nullptr);
    vkDestroyPipelineLayout(d, pipeline_layout, nullptr);
    vkDestroyFramebuffer(d, framebuffer, nullptr);
    vkDestroyRenderPass(d, load_pass, nullptr);
    vkDestroyRenderPass(d, clear_pass, nullptr);
    vkDestroyImageView(d, view, nullptr);
    vkDestroyImage(d, image, nullptr);
    vkFreeMemory(d, image_memory, nullptr);
  }

  // These run in this order from Target::create: the framebuffer needs the view, and the pipeline
  // needs load_pass.
  GpuResult<void> make_image();
  GpuResult<void> make_passes();
  GpuResult<void> make_pipeline();
  GpuResult<void> make_commands();

  void begin_if_needed();
  // Begins `pass` over the whole target; `clear` is read by the clear pass only.
  void begin_pass(VkRenderPass pass, const VkClearValue* clear);
  void end_pass();
  // The whole image against the staging rows, row_pitch bytes apart.
  VkBufferImageCopy whole_copy() const {
    // Serves both directions, upload and readback. For a target 100 wide the pitch of 512 bytes
    // gives a row length of 128 texels with an extent of 100, so the 28 padding texels of each
    // staging row are skipped.
    VkBufferImageCopy copy{};
    copy.bufferRowLength = static_cast<std::uint32_t>(pitch / 4);  // in texels
    copy.bufferImageHeight = height;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    return copy;
  }
  // A barrier between the previous command and the next one, moving the image to `next`.
  void transition(VkImageLayout next);
};

// Creates the image, gives it memory and then makes the view that the framebuffer attaches.
// Handles go straight into the State, so a failure at a later step leaves them for its destructor.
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
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // One flag for each way the image is used: passes draw into it, read_back copies from it, upload
  // copies into it.
  info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (const VkResult r = vkCreateImage(d, &info, nullptr, &image); r != VK_SUCCESS) return failed("GPU render target creation", r);

  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(d, image, &req);
  // Nothing is required because the host does not map the image; device-local memory is preferred,
  // but any type that the image allows is accepted.
  const auto type = dev->memory_type(req.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) return std::unexpected(std::string("GPU render target creation failed: no memory type"));
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  if (const VkResult r = vkAllocateMemory(d, &alloc, nullptr, &image_memory); r != VK_SUCCESS)
    return failed("GPU render target allocation", r);
  if (const VkResult r = vkBindImageMemory(d, image, image_memory, 0); r != VK_SUCCESS)
    return failed("GPU render target allocation", r);

  VkImageViewCreateInfo view_info{};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = kTargetFormat;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (const VkResult r = vkCreateImageView(d, &view_info, nullptr, &view); r != VK_SUCCESS)
    return failed("GPU render target view creation", r);
  return {};
}

// Makes two passes that differ only in their load operation. A clear starts the first; a draw
// outside a pass starts the second, which keeps the pixels already there.
GpuResult<void> Target::State::make_passes() {
  VkDevice d = dev->device;
  // Both passes keep the image in the attachment layout; transition() moves it there and away.
  for (auto [load, pass] : {std::pair{VK_ATTACHMENT_LOAD_OP_CLEAR, &clear_pass}, std::pair{VK_ATTACHMENT_LOAD_OP_LOAD, &load_pass}}) {
    VkAttachmentDescription attachment{};
    attachment.format = kTargetFormat;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = load;
    // The result must outlive the pass, since later passes load it and read_back copies it.
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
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
    if (const VkResult r = vkCreateRenderPass(d, &info, nullptr, pass); r != VK_SUCCESS) return failed("GPU render pass creation", r);
  }
  VkFramebufferCreateInfo fb{};
  fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fb.renderPass = load_pass;  // compatible with the clear pass too
  fb.attachmentCount = 1;
  fb.pAttachments = &view;
  fb.width = width;
  fb.height = height;
  fb.layers = 1;
  if (const VkResult r = vkCreateFramebuffer(d, &fb, nullptr, &framebuffer); r != VK_SUCCESS)
    return failed("GPU framebuffer creation", r);
  return {};
}

// Builds the one pipeline that the draws use. Viewport and scissor are fixed to the target's size
// here, so a target of another size needs its own pipeline.
GpuResult<void> Target::State::make_pipeline() {
  VkDevice d = dev->device;
  VkShaderModule vert = VK_NULL_HANDLE, frag = VK_NULL_HANDLE;
  const auto make_module = [&](std::span<const std::uint32_t> code, VkShaderModule* out) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // The size is counted in bytes although the code is passed as 32-bit words.
    info.codeSize = code.size_bytes();
    info.pCode = code.data();
    return vkCreateShaderModule(d, &info, nullptr, out);
  };
  // The modules serve only pipeline creation.
  struct Modules {
    // Holds pointers to the handles instead of copies, because it is set up before they are
    // created. Its destructor then sees their final values on each return path, and a module that
    // was never made is still null and ignored.
    VkDevice d;
    VkShaderModule* v;
    VkShaderModule* f;
    ~Modules() {
      vkDestroyShaderModule(d, *v, nullptr);
      vkDestroyShaderModule(d, *f, nullptr);
    }
  } modules{d, &vert, &frag};
  if (const VkResult r = make_module(k_solid_fill_vert, &vert); r != VK_SUCCESS) return failed("GPU shader creation", r);
  if (const VkResult r = make_module(k_solid_fill_frag, &frag); r != VK_SUCCESS) return failed("GPU shader creation", r);

  // 64 bytes are the 16 floats of pixel_to_clip's matrix, which draw pushes for the vertex stage.
  // The stage, offset and size here must cover that push.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 64};
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push;
  if (const VkResult r = vkCreatePipelineLayout(d, &layout_info, nullptr, &pipeline_layout); r != VK_SUCCESS)
    return failed("GPU pipeline layout creation", r);

  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vert;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = frag;
  stages[1].pName = "main";

  // One 32-byte vertex: position at 0, colour at 8 (uv at 24 is not read).
  VkVertexInputBindingDescription binding{0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  // Location 0 takes two floats for the position, location 1 four floats for the colour; both must
  // match the inputs of the vertex shader. offsetof follows the struct if its fields move.
  VkVertexInputAttributeDescription attributes[2]{{0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(Vertex, x)},
                                                  {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(Vertex, r)}};
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertex_input.vertexBindingDescriptionCount = 1;
  vertex_input.pVertexBindingDescriptions = &binding;
  vertex_input.vertexAttributeDescriptionCount = 2;
  vertex_input.pVertexAttributeDescriptions = attributes;

  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  // Three indices make one triangle, with no vertices shared implicitly between neighbours.
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

  // Maps clip space -1..1 back onto the full target, which undoes pixel_to_clip, so vertex
  // positions end up at the pixels they name.
  VkViewport viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
  VkRect2D scissor{{0, 0}, {width, height}};
  VkPipelineViewportStateCreateInfo viewport_state{};
  viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport_state.viewportCount = 1;
  viewport_state.pViewports = &viewport;
  viewport_state.scissorCount = 1;
  viewport_state.pScissors = &scissor;

  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // Triangles are drawn whichever way they wind, so callers need not order their vertices.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  // Straight-alpha source-over: colour = src × src.a + dst × (1 − src.a), alpha = src.a + dst.a × (1 − src.a).
  VkPipelineColorBlendAttachmentState blend{};
  // Half-transparent red (1, 0, 0, 0.5) over opaque blue (0, 0, 1, 1) gives the colour (0.5, 0,
  // 0.5) and the alpha 0.5 + 1 * 0.5 = 1. Alpha uses the factor ONE for the source; with SRC_ALPHA
  // it would be multiplied by itself.
  blend.blendEnable = VK_TRUE;
  blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.colorBlendOp = VK_BLEND_OP_ADD;
  blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.alphaBlendOp = VK_BLEND_OP_ADD;
  blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend_state{};
  blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend_state.attachmentCount = 1;
  blend_state.pAttachments = &blend;

  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport_state;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend_state;
  info.layout = pipeline_layout;
  // Also valid inside clear_pass: passes that differ only in load operation are compatible.
  info.renderPass = load_pass;
  info.subpass = 0;
  if (const VkResult r = vkCreateGraphicsPipelines(d, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline); r != VK_SUCCESS)
    return failed("GPU pipeline creation", r);
  return {};
}

// One command buffer and one fence are enough because submit waits for the GPU before it returns,
// so neither is still in use when the next recording starts.
GpuResult<void> Target::State::make_commands() {
  VkDevice d = dev->device;
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets begin_if_needed reset the single command buffer on its own; without this flag only the
  // whole pool could be reset.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = dev->queue_family;
  if (const VkResult r = vkCreateCommandPool(d, &pool_info, nullptr, &pool); r != VK_SUCCESS)
    return failed("GPU command pool creation", r);
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  if (const VkResult r = vkAllocateCommandBuffers(d, &alloc, &commands); r != VK_SUCCESS)
    return failed("GPU command buffer allocation", r);
  VkFenceCreateInfo fence_info{};
  // Created unsignalled; submit resets it before each use anyway.
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (const VkResult r = vkCreateFence(d, &fence_info, nullptr, &fence); r != VK_SUCCESS)
    return failed("GPU fence creation", r);
  return {};
}

// Called by each recording method before its first command, so the caller has no begin step of its
// own. Calls during a recording do nothing.
void Target::State::begin_if_needed() {
  if (recording) return;
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  // Each recording is submitted once and then recorded afresh.
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkResetCommandBuffer(commands, 0);
  vkBeginCommandBuffer(commands, &begin);
  recording = true;
}

// The image must already be in the attachment layout, which both passes expect on entry, so
// callers run transition first.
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

// Harmless when no pass is open. Dropping pipeline_bound makes the next draw bind everything
// again; submit comes through here too, so a new command buffer, which starts with nothing bound,
// does not inherit a stale flag.
void Target::State::end_pass() {
  if (!in_pass) return;
  vkCmdEndRenderPass(commands);
  in_pass = false;
  pipeline_bound = false;
}

void Target::State::transition(VkImageLayout next) {
  // One full barrier between commands: the few per frame cost nothing next to the draws, and it
  // orders every hazard between them (the image, and the staging buffer that an upload reads
  // and a later readback overwrites).
  VkMemoryBarrier memory{};
  memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  // Only writes need to be made available. A command that must follow a read is ordered by the
  // stage masks alone.
  memory.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  memory.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  // The layout tracked here is the one left by the previous recorded command, also across
  // submissions. The first time it is undefined, which lets the driver discard the contents, so a
  // target should be cleared or uploaded before its pixels matter. With equal old and new layouts
  // the barrier still orders the commands.
  barrier.oldLayout = layout;
  barrier.newLayout = next;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &memory, 0,
                       nullptr, 1, &barrier);
  // Updated while recording, ahead of the GPU, because the next recorded command has to name this
  // layout as its old one.
  layout = next;
}

Target::Target(std::unique_ptr<State> state) : state_(std::move(state)) {}
Target::Target(Target&&) noexcept = default;
Target& Target::operator=(Target&&) noexcept = default;
Target::~Target() = default;

// Checks the size, then builds the objects step by step. If a step fails, the unique_ptr destroys
// the State, which releases what had been made. Geometry buffers are left to set_geometry.
GpuResult<Target> Target::create(const Device& device, std::uint32_t width, std::uint32_t height) {
  // A device limit of 16384 gives 8192 here, one of 4096 gives 4096.
  const std::uint32_t limit = std::min(kMaxTargetSide, device.state_->max_image_side);
  if (width == 0 || height == 0 || width > limit || height > limit)
    return std::unexpected(fmt::format("Render target size {}x{} is outside 1 to {} pixels per side", width, height, limit));
  auto state = std::make_unique<State>();
  // Set before anything else: the make functions reach the device through it, and the State's
  // destructor returns early without it.
  state->dev = device.state_;
  state->width = width;
  state->height = height;
  // Qualified because inside the class row_pitch names the member function.
  state->pitch = gpu::row_pitch(width);
  if (auto r = state->make_image(); !r) return std::unexpected(r.error());
  if (auto r = state->make_passes(); !r) return std::unexpected(r.error());
  if (auto r = state->make_pipeline(); !r) return std::unexpected(r.error());
  if (auto r = state->make_commands(); !r) return std::unexpected(r.error());
  // Both transfer directions are needed, as upload reads this buffer and read_back writes it. The
  // largest target, 8192 x 8192, takes 32768 * 8192 bytes, or 256 MiB.
  auto staging = make_host_buffer(*state->dev, state->pitch * height,
                                  VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  if (!staging) return std::unexpected(staging.error());
  state->staging = *staging;
  return Target(std::move(state));
}

std::uint32_t Target::width() const { return state_->width; }
std::uint32_t Target::height() const { return state_->height; }
std::size_t Target::row_pitch() const { return state_->pitch; }

// Points into mapped memory owned by the target, so the span is valid only as long as the target
// lives.
std::span<std::uint8_t> Target::staging() { return {state_->staging.mapped, static_cast<std::size_t>(state_->staging.size)}; }

// Drops the padding at the end of each staging row. At a width of 100, row 2 is read from byte
// 1024 and written to byte 800. The rows are the target's pixels only after a read_back has been
// submitted.
void Target::copy_rows_out(std::span<std::uint8_t> rgba) const {
  const State& s = *state_;
  const std::size_t row = std::size_t{s.width} * 4;
  const auto src = std::span<const std::uint8_t>(s.staging.mapped, static_cast<std::size_t>(s.staging.size));
  for (std::size_t y = 0; y < s.height; ++y) {
    // Stops at the first row that does not fit, and later rows would not fit either. With 400-byte
    // rows and a 1000-byte output, rows 0 and 1 are copied and row 2, which would end at 1200, is
    // not.
    if ((y + 1) * row > rgba.size() || y * s.pitch + row > src.size()) break;
    std::memcpy(rgba.data() + y * row, src.data() + y * s.pitch, row);
  }
}

// The reverse of copy_rows_out, leaving the padding untouched. It changes only the staging buffer;
// the image follows when an upload is recorded and submitted.
void Target::copy_rows_in(std::span<const std::uint8_t> rgba) {
  State& s = *state_;
  const std::size_t row = std::size_t{s.width} * 4;
  const auto dst = staging();
  for (std::size_t y = 0; y < s.height; ++y) {
    if ((y + 1) * row > rgba.size() || y * s.pitch + row > dst.size()) break;
    std::memcpy(dst.data() + y * s.pitch, rgba.data() + y * row, row);
  }
}

GpuResult<void> Target::set_geometry(std::span<const Vertex> vertices, std::span<const std::uint32_t> indices) {
  State& s = *state_;
  // Recorded draws refer to the buffers by handle and read them only at submit. Growing would free
  // a buffer they name, and overwriting would change what they draw.
  if (s.recording) return std::unexpected(std::string("GPU geometry changed while commands are recorded"));
  const auto fill = [&](Buffer& buffer, std::span<const std::byte> bytes, VkBufferUsageFlags usage) -> GpuResult<void> {
    // The null test matters for an empty first call: 0 bytes are not more than size 0, yet a
    // buffer is still made so that both handles exist afterwards.
    if (bytes.size() > buffer.size || buffer.buffer == VK_NULL_HANDLE) {
      // Grow geometrically so that a movie's frames settle on one buffer quickly.
      const VkDeviceSize size = std::max<VkDeviceSize>({bytes.size(), buffer.size * 2, 64 * 1024});
      // The new buffer is made before the old one is released, so a failed growth leaves the old
      // one in place. As an example, 1000 vertices need 32000 bytes and get the minimum of 65536;
      // 3000 then need 96000 and get the doubled 131072.
      auto grown = make_host_buffer(*s.dev, size, usage);
      if (!grown) return std::unexpected(grown.error());
      buffer.release(s.dev->device);
      buffer = *grown;
    }
    if (!bytes.empty()) std::memcpy(buffer.mapped, bytes.data(), bytes.size());
    return {};
  };
  if (auto r = fill(s.vertices, std::as_bytes(vertices), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT); !r) return r;
  return fill(s.indices, std::as_bytes(indices), VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
}

// Starts a new pass even when one is open, because the clearing happens as the pass loads. The
// pass stays open, so draws that follow go into it directly.
void Target::clear(const ClearColor& color) {
  State& s = *state_;
  s.begin_if_needed();
  // Must precede the transition, whose barrier is recorded outside a pass.
  s.end_pass();
  s.transition(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkClearValue value{};
  for (int i = 0; i < 4; ++i) value.color.float32[i] = static_cast<float>(color[i]);
  s.begin_pass(s.clear_pass, &value);
}

// Draws go into whichever pass is open, or into a new one that loads the current pixels, for
// example after an upload. The caller keeps first_index + index_count within the indices last
// given to set_geometry.
void Target::draw(std::uint32_t first_index, std::uint32_t index_count) {
  State& s = *state_;
  // Returns before begin_if_needed, so a draw with nothing to do does not start a recording.
  if (index_count == 0 || s.vertices.buffer == VK_NULL_HANDLE || s.indices.buffer == VK_NULL_HANDLE) return;
  s.begin_if_needed();
  if (!s.in_pass) {
    s.transition(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    s.begin_pass(s.load_pass, nullptr);
  }
  // Once per pass is enough: the transform depends only on the target's size, and the buffers
  // cannot be replaced while commands are recorded.
  if (!s.pipeline_bound) {
    vkCmdBindPipeline(s.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline);
    const std::array<float, 16> transform = pixel_to_clip(s.width, s.height);
    vkCmdPushConstants(s.commands, s.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof transform, transform.data());
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(s.commands, 0, 1, &s.vertices.buffer, &offset);
    vkCmdBindIndexBuffer(s.commands, s.indices.buffer, 0, VK_INDEX_TYPE_UINT32);
    s.pipeline_bound = true;
  }
  vkCmdDrawIndexed(s.commands, index_count, 1, first_index, 0, 0);
}

// Copies the staging rows as they stand when the GPU reaches this command, not as they are now.
// Two uploads in one recording therefore copy the same rows, unless a read_back between them has
// overwritten the buffer.
void Target::upload() {
  State& s = *state_;
  s.begin_if_needed();
  s.end_pass();
  s.transition(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkBufferImageCopy copy = s.whole_copy();
  vkCmdCopyBufferToImage(s.commands, s.staging.buffer, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
}

// Only records the copy; the staging buffer holds the pixels after submit has returned
// successfully. It also overwrites rows that copy_rows_in put there.
void Target::read_back() {
  State& s = *state_;
  s.begin_if_needed();
  s.end_pass();
  s.transition(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  const VkBufferImageCopy copy = s.whole_copy();
  vkCmdCopyImageToBuffer(s.commands, s.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.staging.buffer, 1, &copy);
  // The host reads the buffer once the fence has signalled.
  VkBufferMemoryBarrier to_host{};
  to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  // The fence says that the copy has finished, while this barrier makes its writes visible to host
  // reads.
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.buffer = s.staging.buffer;
  to_host.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(s.commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &to_host, 0,
                       nullptr);
}

// Closes the open pass and the command buffer, hands it to the queue and blocks until the fence
// signals. Afterwards the staging rows can be read, the geometry replaced and a new recording
// started.
GpuResult<void> Target::submit() {
  State& s = *state_;
  // Repeats the first failure's text without touching the device again.
  if (s.broken) return std::unexpected(*s.broken);
  // Nothing recorded is a success, not an error.
  if (!s.recording) return {};
  s.end_pass();
  s.recording = false;
  VkDevice d = s.dev->device;
  // Stores the text before returning it, which is what makes the later submits fail too.
  const auto fail = [&](std::string_view what, VkResult r) -> GpuResult<void> {
    s.broken = fmt::format("{} failed: {}", what, vk_text(r));
    return std::unexpected(*s.broken);
  };
  if (const VkResult r = vkEndCommandBuffer(s.commands); r != VK_SUCCESS) return fail("GPU command recording", r);
  // The previous submission left the fence signalled. Vulkan wants it unsignalled when submitted,
  // and the wait below would otherwise end at once.
  if (const VkResult r = vkResetFences(d, 1, &s.fence); r != VK_SUCCESS) return fail("GPU fence reset", r);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &s.commands;
  if (const VkResult r = vkQueueSubmit(s.dev->queue, 1, &submit, s.fence); r != VK_SUCCESS) return fail("GPU submission", r);
  // After 30 seconds the wait returns VK_TIMEOUT, which is not VK_SUCCESS, so the target counts as
  // broken with "GPU wait failed: VK_TIMEOUT".
  if (const VkResult r = vkWaitForFences(d, 1, &s.fence, VK_TRUE, kFenceTimeoutNs); r != VK_SUCCESS)
    return fail("GPU wait", r);
  return {};
}

}  // namespace kestrel::platform::gpu
