#pragma once
// The job list, job settings and job control commands: get_jobs, get_job_detail, remove_job,
// update_job_settings, start_job, start_jobs, start_all_jobs, pause_job, resume_job, cancel_job,
// clear_finished_jobs, clear_all_jobs and cancel_all_jobs, each over the state's job manager.

#include "commands/command_registry.h"

namespace kestrel::commands {

void register_job_commands(CommandRegistry& registry);

}  // namespace kestrel::commands
