#pragma once
// Starting a verified installer, which runs on by itself and closes this program as part of its
// work.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel::app_update {

// The installer's switches for a silent installation, in this order.
std::vector<std::string> installer_switches();

// Starts `installer` with the switches as a child process (no shell, no standard streams) and
// returns without waiting. While this program runs, a watcher thread reaps the installer when it
// ends; an installer still running when the program ends is left to run on, and the system reaps
// it. The failure is the system's text.
std::expected<void, std::string> launch_installer(const std::filesystem::path& installer);

}  // namespace kestrel::app_update
