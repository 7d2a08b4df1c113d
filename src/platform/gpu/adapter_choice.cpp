/*
 * Picks a physical device from plain descriptions of them, without calling Vulkan: candidates that
 * cannot draw are dropped, the rest are ranked by kind, and the result is an index into the
 * caller's list.
 */
#include "platform/gpu/gpu.h"

#include <cstdlib>
#include <cstring>

namespace kestrel::platform::gpu {

namespace {

// Lower is better; hardware before anything else, the CPU-type device last.
int preference(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::DiscreteGpu: return 0;
    case AdapterKind::IntegratedGpu: return 1;
    case AdapterKind::VirtualGpu: return 2;
    case AdapterKind::Other: return 3;
    case AdapterKind::Cpu: return 4;
  }
  return 5;
}

}  // namespace

bool software_adapter_allowed() {
  const char* value = std::getenv(kAllowSoftwareEnv);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::optional<std::size_t> choose_adapter(std::span<const AdapterCandidate> candidates, bool allow_software) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const AdapterCandidate& c = candidates[i];
    if (!c.has_graphics_queue || !c.has_rgba8_target) continue;
    if (c.kind == AdapterKind::Cpu && !allow_software) continue;
    // Strictly less keeps the earlier of two equals: for the kinds integrated, discrete, discrete
    // the result is 1, not 2.
    if (!best || preference(c.kind) < preference(candidates[*best].kind)) best = i;
  }
  return best;
}

}  // namespace kestrel::platform::gpu
