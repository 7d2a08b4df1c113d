#pragma once
// Which vendors' GPU device nodes this machine has. A hardware encoder cannot run without its
// vendor's device node, so probing it would only cost an FFmpeg start for nothing.

#include <filesystem>

namespace kestrel::platform {

struct DeviceNodes {
  // An NVIDIA control or card node (nvidiactl, nvidia0, ...).
  bool nvidia = false;
  // A DRM render node (dri/renderD128, ...), through which VA-API and oneVPL reach the GPU.
  bool render = false;
  bool operator==(const DeviceNodes&) const = default;
};

// Looks under `dev` (the device folder); a folder that cannot be read has no nodes.
DeviceNodes device_nodes(const std::filesystem::path& dev = "/dev");

}  // namespace kestrel::platform
