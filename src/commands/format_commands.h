#pragma once
// get_output_formats: the output formats with their display names and file extensions.

#include "commands/command_registry.h"
#include "model/convert_settings.h"

#include <span>
#include <string_view>

namespace kestrel::commands {

struct OutputFormatInfo {
  OutputFormat format;
  std::string_view name;  // the display name
  std::string_view ext;   // the file extension without its dot
};

// The 16 formats in the order the front end lists them (mpeg and 3gp before mp3 and wav).
std::span<const OutputFormatInfo> output_format_list();

void register_format_commands(CommandRegistry& registry);

}  // namespace kestrel::commands
