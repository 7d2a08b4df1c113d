#pragma once
// Every command of the command layer in one registry. Each area's register_*_commands adds its
// own; a new area adds one call in command_set.cpp.

#include "commands/command_registry.h"

namespace kestrel::commands {

void register_all_commands(CommandRegistry& registry);

}  // namespace kestrel::commands
