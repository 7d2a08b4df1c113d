#pragma once
// get_output_formats: the output formats with their display names and file extensions, in the
// order and with the names of the output-format table.

#include "commands/command_registry.h"

namespace kestrel::commands {

void register_format_commands(CommandRegistry& registry);

}  // namespace kestrel::commands
