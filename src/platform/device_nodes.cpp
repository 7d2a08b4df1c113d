/*
 * Tells which GPU nodes exist by matching name prefixes in directory listings, without opening a
 * node.
 */
#include "platform/device_nodes.h"

#include <string>
#include <string_view>
#include <system_error>

namespace kestrel::platform {

namespace {

bool has_entry_starting(const std::filesystem::path& folder, std::string_view prefix) {
  std::error_code ec;
  // A missing or unreadable folder sets `ec` instead of throwing, so the loop ends and the answer
  // is false.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

DeviceNodes device_nodes(const std::filesystem::path& dev) {
  return DeviceNodes{.nvidia = has_entry_starting(dev, "nvidia"), .render = has_entry_starting(dev / "dri", "renderD")};
}

}  // namespace kestrel::platform
