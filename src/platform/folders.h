#pragma once
// The user's known folders, through the XDG base-directory and user-dirs conventions. Each one
// may be not obtainable (none), which callers must handle.

#include <filesystem>
#include <optional>

namespace kestrel::platform {

// Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local application data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();
// XDG_VIDEOS_DIR and XDG_DOCUMENTS_DIR of user-dirs.dirs; none when the entry is absent.
std::optional<std::filesystem::path> videos_dir();
std::optional<std::filesystem::path> documents_dir();

}  // namespace kestrel::platform
