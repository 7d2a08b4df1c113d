#pragma once
// Tests that draw through the software Vulkan device include this header. The Vulkan loader
// unloads the driver when the last instance goes away, and the driver leaves a few allocations
// of its own behind; unloaded, they show as leaks of an unknown module that no suppression can
// name. Keeping the driver mapped lets the leak checker name it, and tests/lsan.supp excuses it.

#include <dlfcn.h>

namespace kestrel::test {

inline void* const kSoftwareVulkanDriver = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);

}  // namespace kestrel::test
