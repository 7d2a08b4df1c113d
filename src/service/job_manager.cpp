/*
 * Keeps the shared job list, the worker threads and the bookkeeping that decides whether a run's
 * result still counts. Each job id has a generation number, and apply_run_result accepts a result
 * only when its generation is current and its job is not already Cancelled. Cancelling marks the
 * active records and sends a request through their control blocks; the worker threads then end on
 * their own time. Shutdown therefore goes in order: cancel, kill the FFmpeg processes, join the
 * threads.
 */
#include "service/job_manager.h"

#include "base/exception_boundary.h"
#include "base/log.h"
#include "base/timestamp.h"
#include "engine/media/process_registry.h"
#include "engine/pipeline/exports.h"
#include "service/job_list.h"

#include <algorithm>
#include <optional>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kJobManager;

// Answers how many jobs it cancelled.
std::size_t mark_active_cancelled(std::vector<JobEntry>& list) {
  // Taken once, so jobs cancelled together carry the same completion time.
  const std::string now = rfc3339_now();
  std::size_t cancelled = 0;
  for (auto& entry : list) {
    if (!is_active(entry.job.status)) continue;
    ++cancelled;
    if (entry.run_control) entry.run_control->request_cancel();
    entry.job.status = JobStatus::Cancelled;
    entry.job.error = std::string(kCancelledByUser);
    entry.job.completed_at = now;
  }
  return cancelled;
}

}  // namespace

ActiveRunGuard::ActiveRunGuard(std::string job_id, std::shared_ptr<ActiveRuns> runs)
    : job_id_(std::move(job_id)), runs_(std::move(runs)) {}

ActiveRunGuard::~ActiveRunGuard() { runs_->lock()->erase(job_id_); }

JobManager::JobManager(std::shared_ptr<SettingsInForce> settings)
    : settings_(std::move(settings)),
      jobs_(std::make_shared<JobList>()),
      active_runs_(std::make_shared<ActiveRuns>()),
      generations_(std::make_shared<Guarded<std::map<std::string, std::uint64_t>>>()) {
  // Does not wait for the settings: if another holder has them locked, the limit keeps its initial
  // value. A configured 0 is raised to 1.
  if (auto held = settings_->try_lock()) {
    max_concurrent_ = static_cast<std::size_t>(std::max<std::uint64_t>((*held)->max_concurrent_jobs, 1));
  }
}

JobManager::~JobManager() {
  if (worker_count() > 0) shutdown();
}

void JobManager::reap_workers(std::vector<Worker>& workers) {
  std::erase_if(workers, [](Worker& w) {
    // A zero wait only polls. Ready means the thread has passed its last real step, so the join
    // below returns almost at once.
    if (w.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    w.thread.join();
    return true;
  });
}

void JobManager::spawn_worker(std::function<void()> body) {
  std::promise<void> finished;
  // The future must be taken before the promise is moved into the thread.
  Worker worker{std::thread(), finished.get_future()};
  worker.thread = std::thread([body = std::move(body), finished = std::move(finished)]() mutable {
    at_boundary(body, [](const CaughtException& thrown) {
      if (thrown.out_of_memory()) {
        log::error(kTarget, "[JobManager] Run worker ended: {}", thrown.text());
      } else {
        log::error(kTarget, "[JobManager] Run worker ended by an exception: {}", thrown.what);
      }
    });
    // Reached after an exception too, since at_boundary catches it; reap_workers and shutdown rely
    // on this signal to know the thread is ending.
    finished.set_value();
  });
  auto workers = workers_.lock();
  reap_workers(*workers);
  workers->push_back(std::move(worker));
}

std::size_t JobManager::worker_count() {
  auto workers = workers_.lock();
  reap_workers(*workers);
  return workers->size();
}

void JobManager::set_run_services(RunServices services) { *run_services_.lock() = std::move(services); }

void JobManager::set_run_folders(std::shared_ptr<platform::RunFolders> folders) {
  *run_folders_.lock() = std::move(folders);
}

// At the end of the program the line tells of jobs actually cancelled, once: the close request has
// usually cancelled them already.
void JobManager::begin_shutdown() {
  stopping_.exchange(true);
  if (mark_active_cancelled(*jobs_->lock()) > 0) log::info(kTarget, "[JobManager] All running jobs cancelled");
  // Killed only after the jobs are marked, so a run that fails because its FFmpeg died finds its
  // job Cancelled and does not turn it into Failed.
  kill_all_ffmpeg();
}

void JobManager::shutdown(std::chrono::milliseconds grace) {
  begin_shutdown();
  // The list is moved out so that its lock is not held during the joins, which may take long.
  std::vector<Worker> workers = std::move(*workers_.lock());
  // One deadline for all workers: with a grace of 5 s and three busy workers, the warnings come
  // after about 5 s, not 15. The joins themselves have no limit.
  const auto until = std::chrono::steady_clock::now() + grace;
  for (auto& w : workers) {
    if (w.done.wait_until(until) != std::future_status::ready) {
      log::warn(kTarget, "[JobManager] A run worker is still busy after the shutdown grace; waiting for it");
    }
    w.thread.join();
  }
}

void JobManager::append_job(Job job) { jobs_->lock()->push_back(JobEntry{std::move(job), nullptr}); }

// Gives the job a fresh control block, so a cancel requested of an earlier run does not carry
// over. Answers null when the job is not in the list.
std::shared_ptr<RunControl> JobManager::attach_run_control(const std::string& job_id) {
  auto list = jobs_->lock();
  JobEntry* entry = find_entry(*list, job_id);
  if (!entry) return nullptr;
  entry->run_control = std::make_shared<RunControl>();
  return entry->run_control;
}

// The id stays in the set until the last copy of the shared guard is gone, whichever way the run
// ends.
std::shared_ptr<ActiveRunGuard> JobManager::enter_active_run(const std::string& job_id) {
  active_runs_->lock()->insert(job_id);
  return std::make_shared<ActiveRunGuard>(job_id, active_runs_);
}

bool JobManager::run_in_flight(const std::string& job_id) const { return active_runs_->lock()->contains(job_id); }

// A missing id starts from 0, so the first call answers 1, and 0 from current_generation means
// that none was handed out.
std::uint64_t JobManager::next_generation(const std::string& job_id) { return ++(*generations_->lock())[job_id]; }

std::uint64_t JobManager::current_generation(const std::string& job_id) const {
  auto table = generations_->lock();
  auto it = table->find(job_id);
  return it == table->end() ? 0 : it->second;
}

// Only asks the run to stop; the job's status is left to the caller or to the run's result.
void JobManager::signal_run_cancel(const std::string& job_id) {
  auto list = jobs_->lock();
  if (JobEntry* entry = find_entry(*list, job_id); entry && entry->run_control) entry->run_control->request_cancel();
}

void JobManager::cancel_all_running() {
  mark_active_cancelled(*jobs_->lock());
  log::info(kTarget, "[JobManager] All running jobs cancelled");
}

void JobManager::cancel_all_and_kill() {
  // Tries the lock and never waits for it. If the list is busy, no job is marked, but the FFmpeg
  // processes are still killed.
  if (auto list = jobs_->try_lock()) mark_active_cancelled(**list);
  kill_all_ffmpeg();
  log::info(kTarget, "[JobManager] All jobs cancelled and FFmpeg processes killed");
}

void JobManager::apply_run_result(const std::string& job_id, std::uint64_t generation,
                                  const Result<std::filesystem::path>& result) {
  std::uint64_t current = 0;
  bool dropped = true;
  std::optional<std::string> failed_file;  // the movie's file name when the job failed
  {
    // The generation is read inside the job-list hold, so a cancel or a start that counts it up
    // (in a hold of its own) is either wholly before this result or wholly after it.
    auto list = jobs_->lock();
    current = current_generation(job_id);
    // A result of generation 3 arriving when the table says 4 gets no entry, so it cannot touch
    // the newer run's record. A job removed from the list gives none either.
    JobEntry* entry = current == generation ? find_entry(*list, job_id) : nullptr;
    if (entry && entry->job.status != JobStatus::Cancelled) {
      dropped = false;
      Job& job = entry->job;
      if (result) {
        job.status = JobStatus::Completed;
        job.progress = 100;
        job.output_path = *result;
        job.completed_at = rfc3339_now();
      } else if (is_cancel_error(result.error())) {
        // Decided by what the error is, not by its text: a path or FFmpeg's message may hold the word.
        end_job(job, JobStatus::Cancelled, result.error());
      } else {
        mark_failed(job, result.error());
        // Copied while the list is locked, because the entry may be gone by the time the log line
        // is written.
        failed_file = job.swf_info.file_name;
      }
    }
  }
  if (failed_file) log_job_failed(job_id, *failed_file, result.error());
  // Past this point are only results that were not applied: stale, without an entry, or for a job
  // already Cancelled.
  if (!dropped) return;
  if (current != generation) {
    log::info(kTarget, "[JobManager] Ignoring stale run result for job {} (gen {} vs {})", job_id, generation, current);
  }
  // A run that produced its output just before its job was cancelled (or restarted) is shown as
  // cancelled, so what it produced goes: a cancelled run leaves no new file.
  if (result) {
    log::info(kTarget, "[JobManager] Removing the output of a cancelled run of job {}: {}", job_id, result->string());
    remove_output(*result);
  }
}

}  // namespace kestrel
