/*
 * Adds to, reports on and clears the batch list kept in the application state. Each command locks
 * the list for itself, so nothing stays locked between two calls and the list may change in
 * between. Replies are built from JSON values or counts taken while the lock was held.
 */
#include "commands/batch_commands.h"

#include "service/batch_manager.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace kestrel::commands {
namespace {

CommandResult add_batch_job(AppState& state, std::string path, ConvertSettings settings) {
  // Only that something exists there is checked; the path is neither read nor probed.
  std::error_code ec;
  // The disk is asked before the list is locked, so a slow path does not hold up the other batch
  // commands.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return fail(AppError::system("File not found: " + path));
  nlohmann::json id = state.batch.lock()->add(std::filesystem::path(path), std::move(settings));
  return answer_json(id);
}

CommandResult start_batch(AppState& state) {
  std::size_t total = 0, pending = 0;
  {
    // One lock covers both counts, so they describe the same list; the guard ends before the reply
    // is built.
    auto batch = state.batch.lock();
    total = batch->entries().size();
    pending = batch->pending_count();
  }
  return answer_json({{"message", "Batch processing started"}, {"pending_jobs", pending}, {"total_jobs", total}});
}

CommandResult get_batch_status(AppState& state) {
  nlohmann::json status;
  {
    auto batch = state.batch.lock();
    status = {{"completed_jobs", batch->completed->load()},
              {"failed_jobs", batch->failed->load()},
              {"is_running", batch->is_running->load()},
              {"pending_jobs", batch->pending_count()},
              {"total_jobs", batch->entries().size()}};
  }
  return answer_json(status);
}

CommandResult get_batch_jobs(AppState& state) {
  // The temporary guard lives until the end of this statement, so the entries stay locked for the
  // whole conversion to JSON.
  nlohmann::json list = batch_jobs_to_json(state.batch.lock()->entries());
  return answer_json(list);
}

}  // namespace

void register_batch_commands(CommandRegistry& registry) {
  registry.add("add_batch_job", add_batch_job, Arg<std::string>{"path"}, Arg<ConvertSettings>{"settings"});
  registry.add("start_batch", start_batch);
  registry.add("get_batch_status", get_batch_status);
  registry.add("get_batch_jobs", get_batch_jobs);
  registry.add("cancel_batch", [](AppState& s) {
    s.batch.lock()->cancel->store(true);
    return answer_null();
  });
  registry.add("clear_batch_completed", [](AppState& s) {
    s.batch.lock()->clear_completed();
    return answer_null();
  });
}

}  // namespace kestrel::commands
