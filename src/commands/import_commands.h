#pragma once
// The commands that bring movies into the job list: files, a whole folder, a web address.

#include "commands/command_registry.h"

namespace kestrel::commands {

void register_import_commands(CommandRegistry& registry);

}  // namespace kestrel::commands
