#pragma once
// The preview commands: the page's way to the preview thread. load_preview, get_preview_frame,
// advance_preview_frame, seek_preview, get_preview_info and get_preview_audio_path wait for the
// thread's answer on the command's own thread; unload_preview only sends its request.

#include "commands/command_registry.h"

namespace kestrel::commands {

void register_preview_commands(CommandRegistry& registry);

}  // namespace kestrel::commands
