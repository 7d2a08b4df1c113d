#pragma once
// The batch commands: add_batch_job, start_batch, get_batch_status, get_batch_jobs, cancel_batch
// and clear_batch_completed, over the state's batch list alone.

#include "commands/command_registry.h"

namespace kestrel::commands {

void register_batch_commands(CommandRegistry& registry);

}  // namespace kestrel::commands
