#pragma once
// The settings and output-folder commands: get_settings, save_settings, get_swf_import_dir and
// open_output_folder; and remembering the folder of the last import.

#include "commands/command_registry.h"

#include <filesystem>

namespace kestrel::commands {

void register_settings_commands(CommandRegistry& registry);

// Where the add dialogs open: the last import folder when it exists, else Videos, else
// Documents, else the output folder.
std::filesystem::path default_import_dir(const AppSettings& settings);

// Stores the folder of `path` (the path itself when it is a folder, else its parent) as the last
// import folder and writes the settings file; a write failure is only logged. Nothing happens
// when that folder does not exist.
void remember_import_dir(AppState& state, const std::filesystem::path& path);

}  // namespace kestrel::commands
