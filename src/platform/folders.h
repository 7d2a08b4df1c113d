#pragma once
// The user's known folders, through the XDG base-directory and user-dirs conventions. Each one
// may be not obtainable (none), which callers must handle.

#include <filesystem>
#include <initializer_list>
#include <optional>

namespace kestrel::platform {

// Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local application data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data_dir();
// The home folder ($HOME, when it is an absolute path); none for a process without one.
std::optional<std::filesystem::path> home_dir();

// The user's folders that user-dirs.dirs (in the roaming folder) names.
enum class UserDir { Videos, Documents };
// The folder the file's entry names (XDG_VIDEOS_DIR, XDG_DOCUMENTS_DIR); none when the file or
// the entry is absent, or the entry is relative to a home folder the process does not have.
std::optional<std::filesystem::path> named_user_dir(UserDir dir);
// The first of `dirs` that user-dirs.dirs names, else the home folder, which is what the
// desktop's own lookup answers for a folder the file does not name. None only without a home
// folder, so a default built on it is never relative to the working directory by accident.
std::optional<std::filesystem::path> user_dir_or_home(std::initializer_list<UserDir> dirs);

}  // namespace kestrel::platform
