#pragma once
// The commands that answer facts about a movie without adding a job: its header facts and its
// compatibility report, from a path or from the bytes themselves.

#include "commands/command_registry.h"

namespace kestrel::commands {

void register_analysis_commands(CommandRegistry& registry);

}  // namespace kestrel::commands
