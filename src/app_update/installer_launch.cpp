#include "app_update/installer_launch.h"

#include "base/os_error.h"
#include "platform/child_reaper.h"
#include "platform/process.h"

namespace kestrel::app_update {

namespace {

// Installers still at work when the program ends go on; the system reaps them then.
platform::ChildReaper& watcher() {
  static platform::ChildReaper instance;
  return instance;
}

}  // namespace

std::vector<std::string> installer_switches() {
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"};
}

std::expected<void, std::string> launch_installer(const std::filesystem::path& installer) {
  // An absolute path, so that the name is never looked up on PATH.
  std::error_code ec;
  auto program = std::filesystem::absolute(installer, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  platform::Command command{program.string(), installer_switches()};
  auto child = platform::spawn(command);
  if (!child) return std::unexpected(os_error_text(child.error()));
  watcher().adopt(std::move(*child));
  return {};
}

}  // namespace kestrel::app_update
