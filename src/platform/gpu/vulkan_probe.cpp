#include "platform/gpu/vulkan_probe.h"

#include "base/guarded.h"
#include "base/no_destructor.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kestrel::platform::gpu {

namespace {

AdapterKind kind_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return AdapterKind::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return AdapterKind::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return AdapterKind::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return AdapterKind::Cpu;
    default: return AdapterKind::Other;
  }
}

std::optional<std::uint32_t> graphics_queue_family(VkPhysicalDevice physical) {
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  for (std::uint32_t i = 0; i < count; ++i)
    if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) return i;
  return std::nullopt;
}

bool has_rgba8_target(VkPhysicalDevice physical) {
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(physical, kTargetFormat, &props);
  const VkFormatFeatureFlags wanted =
      VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  return (props.optimalTilingFeatures & wanted) == wanted;
}

// The loader reads these to decide which drivers it loads, so each value set is its own probe.
std::string driver_environment() {
  std::string key;
  for (const char* name : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES"}) {
    const char* value = std::getenv(name);
    key += value ? value : "";
    key += '\n';
  }
  return key;
}

void ask_loader(Probe& probe) {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "kestrel";
  app.pEngineName = "kestrel";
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
  if (vkEnumeratePhysicalDevices(probe.instance, &count, physicals.data()) < 0) return;
  physicals.resize(count);
  for (VkPhysicalDevice physical : physicals) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical, &props);
    const std::optional<std::uint32_t> family = graphics_queue_family(physical);
    probe.candidates.push_back({std::string(props.deviceName, strnlen(props.deviceName, sizeof props.deviceName)),
                                kind_of(props.deviceType), family.has_value(), has_rgba8_target(physical)});
    probe.families.push_back(family.value_or(0));
  }
  probe.physicals = std::move(physicals);
}

struct Probes {
  std::map<std::string, std::unique_ptr<Probe>> by_environment;
  std::size_t asked = 0;
};

// Making an instance loads every installed driver and destroying it unloads them again. Loading
// costs tens of milliseconds and tens of MiB, and some drivers (the software one among them)
// leave an allocation behind at each unload. So the loader is asked once per process (per driver
// environment) and its instance, with the drivers it loaded, is kept until the process exits.
Guarded<Probes>& probes() {
  static NoDestructor<Guarded<Probes>> all;
  return *all;
}

}  // namespace

const Probe& current_probe() {
  auto access = probes().lock();
  std::unique_ptr<Probe>& slot = access->by_environment[driver_environment()];
  if (!slot) {
    slot = std::make_unique<Probe>();
    ask_loader(*slot);
    ++access->asked;
  }
  return *slot;
}

std::size_t adapter_probe_count() { return probes().lock()->asked; }

}  // namespace kestrel::platform::gpu
