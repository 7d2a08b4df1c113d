#pragma once
// The commands that bring movies into the job list: files, a whole folder, a web address.

#include "commands/command_registry.h"

#include <filesystem>

namespace kestrel::commands {

void register_import_commands(CommandRegistry& registry);

// Stores the folder of an import (the path itself when it is a folder, else its parent) as the
// last import folder and saves the settings; a failed save is only logged.
void remember_import_dir(AppState& state, const std::filesystem::path& path);

}  // namespace kestrel::commands
