/*
 * Turns each call on the job list into a call on the state's job manager, and the outcome into a
 * CommandResult. The handlers keep no state of their own and share just the manager. Commands on a
 * single job pass its error on as display text, while those that start, clear or cancel several
 * jobs at once answer null.
 */
#include "commands/job_commands.h"

#include "base/log.h"
#include "model/record_json.h"
#include "service/job_manager.h"

namespace kestrel::commands {
namespace {

constexpr std::string_view kTarget = log::targets::kCommands;

// Success becomes the JSON text null, an error its display text as the rejection.
CommandResult answer_status(const Status& status) { return status ? answer_null() : fail(status.error()); }

CommandResult get_jobs(AppState& state) {
  const auto rows = state.job_manager->get_jobs();  // copied under the lock, written outside it
  return answer_text(job_summaries_to_json(rows));
}

CommandResult get_job_detail(AppState& state, std::string job_id) {
  auto job = state.job_manager->get_job(job_id);
  if (!job) return fail(job.error());
  return answer_text(job_to_json(*job));
}

CommandResult start_job(AppState& state, std::string job_id) {
  // Logged before the manager is asked, so a refused start leaves its id in the log too.
  log::info(kTarget, "[start_job] Called with job_id: {}", job_id);
  return answer_status(state.job_manager->start_job(job_id));
}

}  // namespace

void register_job_commands(CommandRegistry& registry) {
  registry.add("get_jobs", get_jobs);
  registry.add("get_job_detail", get_job_detail, Arg<std::string>{"jobId"});
  registry.add(
      "remove_job", [](AppState& s, std::string id) { return answer_status(s.job_manager->remove_job(id)); },
      Arg<std::string>{"jobId"});
  // The Args stand in the order of the handler's parameters after the state: jobId fills id, the
  // second one fills settings.
  registry.add(
      "update_job_settings",
      [](AppState& s, std::string id, ConvertSettings settings) {
        return answer_status(s.job_manager->update_job_settings(id, settings));
      },
      Arg<std::string>{"jobId"}, Arg<ConvertSettings>{"settings"});
  registry.add("start_job", start_job, Arg<std::string>{"jobId"});
  registry.add(
      "start_jobs",
      [](AppState& s, std::vector<std::string> ids) {
        // No outcome per id is answered: a list of three ids and an empty list both give null.
        s.job_manager->start_jobs(ids);
        return answer_null();
      },
      Arg<std::vector<std::string>>{"jobIds"});
  registry.add("start_all_jobs", [](AppState& s) {
    s.job_manager->start_all();
    return answer_null();
  });
  registry.add(
      "pause_job", [](AppState& s, std::string id) { return answer_status(s.job_manager->pause_job(id)); },
      Arg<std::string>{"jobId"});
  registry.add(
      "resume_job", [](AppState& s, std::string id) { return answer_status(s.job_manager->resume_job(id)); },
      Arg<std::string>{"jobId"});
  registry.add(
      "cancel_job", [](AppState& s, std::string id) { return answer_status(s.job_manager->cancel_job(id)); },
      Arg<std::string>{"jobId"});
  registry.add("clear_finished_jobs", [](AppState& s) {
    s.job_manager->clear_finished();
    return answer_null();
  });
  registry.add("clear_all_jobs", [](AppState& s) {
    s.job_manager->clear_all();
    return answer_null();
  });
  registry.add("cancel_all_jobs", [](AppState& s) {
    s.job_manager->cancel_all_running();
    return answer_null();
  });
}

}  // namespace kestrel::commands
