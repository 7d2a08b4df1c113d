/*
 * Fills the caller's registry in place by handing it to seven register functions in turn; the
 * calls pass nothing to one another, and an area's commands are missing until its call has run.
 */
#include "commands/command_set.h"

#include "commands/analysis_commands.h"
#include "commands/batch_commands.h"
#include "commands/format_commands.h"
#include "commands/import_commands.h"
#include "commands/job_commands.h"
#include "commands/preview_commands.h"
#include "commands/settings_commands.h"

namespace kestrel::commands {

void register_all_commands(CommandRegistry& registry) {
  register_analysis_commands(registry);
  register_batch_commands(registry);
  register_format_commands(registry);
  register_import_commands(registry);
  register_job_commands(registry);
  register_preview_commands(registry);
  register_settings_commands(registry);
}

}  // namespace kestrel::commands
