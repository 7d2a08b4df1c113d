// The job manager's run operations: starting a job and its run worker, the start wait over
// several jobs, pause, resume and cancel.
#include "base/log.h"
#include "base/timestamp.h"
#include "engine/movie/swf_header_probe.h"
#include "service/job_manager.h"
#include "service/job_output_path.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kJobManager;
constexpr int kInFlightChecks = 300;
constexpr auto kInFlightStep = std::chrono::milliseconds(100);
constexpr auto kStartWaitStep = std::chrono::milliseconds(500);

AppError not_found(const std::string& job_id) { return AppError::job(fmt::format("Job {} not found", job_id)); }

std::size_t count_active(const std::vector<JobEntry>& list) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const JobEntry& e) { return is_active(e.job.status); }));
}

}  // namespace

std::shared_ptr<std::mutex> JobManager::start_lock(const std::string& job_id) {
  auto table = start_locks_.lock();
  auto& slot = (*table)[job_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::size_t JobManager::active_count() const { return count_active(*jobs_->lock()); }

void JobManager::bump_existing_generation(const std::string& job_id) {
  auto table = generations_->lock();
  if (auto it = table->find(job_id); it != table->end()) ++it->second;
}

void JobManager::wait_out_run_in_flight(const std::string& job_id) {
  signal_run_cancel(job_id);
  for (int check = 0;; ++check) {
    if (!run_in_flight(job_id)) return;
    if (check == kInFlightChecks) {
      log::warn(kTarget, "[JobManager] Timed out waiting for job {} to become inactive", job_id);
      return;
    }
    std::this_thread::sleep_for(kInFlightStep);
  }
}

Result<JobManager::RunRequest> JobManager::mark_running(const std::string& job_id, std::uint64_t wait) {
  auto control = std::make_shared<RunControl>();
  auto list = jobs_->lock();
  JobEntry* entry = find_entry(*list, job_id);
  if (!entry) return std::unexpected(not_found(job_id));
  leave_wait(*entry, wait);
  if (is_active(entry->job.status))
    return std::unexpected(AppError::job(fmt::format("Job {} is already running", job_id)));
  // Another job may have started while this one waited: the limit is checked again here.
  if (count_active(*list) >= max_concurrent_)
    return std::unexpected(AppError::job(fmt::format("Max concurrent jobs ({}) reached", max_concurrent_)));
  const std::uint64_t generation = next_generation(job_id);
  // Started now, by whichever caller: a start wait that still holds the job must not start it a
  // second time.
  entry->start_wait = 0;
  Job& job = entry->job;
  job.status = JobStatus::Running;
  job.progress = 0;
  job.current_frame = 0;
  job.error.reset();
  job.started_at = rfc3339_now();
  job.completed_at.reset();
  entry->run_control = control;
  entry->run_generation = generation;
  RunRequest request;
  request.job_id = job_id;
  request.generation = generation;
  request.control = std::move(control);
  request.stem = movie_file_stem(job.swf_info.file_path);
  request.settings = job.settings;
  request.output_path = job.output_path;
  return request;
}

void JobManager::fail_start(const std::string& job_id, std::uint64_t wait, const AppError& error) {
  std::string file;
  {
    auto list = jobs_->lock();
    JobEntry* entry = find_entry(*list, job_id);
    if (!entry) return;
    leave_wait(*entry, wait);
    // A run of the job that outlived the in-flight wait still owns it; its result decides.
    if (is_active(entry->job.status)) return;
    Job& job = entry->job;
    job.progress = 0;
    job.current_frame = 0;
    job.started_at = rfc3339_now();
    mark_failed(job, error);
    file = job.swf_info.file_name;
  }
  log_job_failed(job_id, file, error);
}

Status JobManager::start_job(const std::string& job_id) { return start_one(job_id, 0); }

Status JobManager::start_one(const std::string& job_id, std::uint64_t wait) {
  // Starts of one job run one after the other: a second start waits here until the first has
  // handed its run to a worker, then restarts that run like any start of a running job.
  auto serial = start_lock(job_id);
  std::lock_guard one_start(*serial);

  std::filesystem::path movie_path;
  {
    auto list = jobs_->lock();
    JobEntry* entry = find_entry(*list, job_id);
    if (!entry) return std::unexpected(not_found(job_id));
    if (wait != 0 && entry->start_wait != wait) {
      log::info(kTarget, "[JobManager] Job {} was started meanwhile; its waiting start is dropped", job_id);
      return {};
    }
    if (count_active(*list) >= max_concurrent_) {
      leave_wait(*entry, wait);
      return std::unexpected(AppError::job(fmt::format("Max concurrent jobs ({}) reached", max_concurrent_)));
    }
    movie_path = entry->job.swf_info.file_path;
  }

  // A run of this job still going, or winding down after a cancel, is asked to stop; its result is
  // applied (its generation is still current) before it leaves the in-flight set.
  wait_out_run_in_flight(job_id);

  // Only what the movie declares is read, and only from a regular file opened without waiting:
  // a movie gone, replaced by a FIFO or a device, or unreadable since it was added fails at once.
  auto movie = read_movie_bytes(movie_path);
  if (!movie) {
    fail_start(job_id, wait, movie.error());
    return std::unexpected(movie.error());
  }

  Result<RunRequest> request = mark_running(job_id, wait);
  if (!request) return std::unexpected(request.error());
  request->movie = std::move(*movie);

  // The run writes its temporary files beside its output; a program killed meanwhile leaves them
  // there, where the next start-up's clean-up must look.
  if (const std::shared_ptr<platform::RunFolders> folders = *run_folders_.lock()) {
    folders->remember(request->output_path.parent_path());
  }

  // The id enters the in-flight set before the worker exists, so a start that follows at once
  // already waits for this run.
  request->in_flight = enter_active_run(job_id);
  spawn_worker([this, request = std::move(*request)]() mutable { run_job(std::move(request)); });
  return {};
}

void JobManager::run_job(RunRequest request) {
  const AppSettings app = *settings_->lock();
  std::optional<RunServices> replaced = *run_services_.lock();
  const RunServices services = replaced ? std::move(*replaced) : default_run_services(app);
  const ProgressReporter reporter{request.job_id, jobs_, request.generation};
  // run_conversion answers an exception inside the run as a Pipeline error; the worker's edge
  // (spawn_worker) is the thread's only other catch.
  const Result<std::filesystem::path> result =
      run_conversion(request.control, std::move(request.movie), request.stem, request.settings, app,
                     request.output_path, reporter, services);
  apply_run_result(request.job_id, request.generation, result);
  request.in_flight.reset();  // only now may a waiting start of this job go on
}

std::vector<std::string> JobManager::enter_start_wait(std::vector<JobEntry>& list, const std::vector<std::string>& ids,
                                                      std::uint64_t wait) {
  // Looked up through an index, not a walk of the list per id: this runs under the job-list lock,
  // and a start of a long selection passes many ids.
  std::unordered_map<std::string_view, JobEntry*> by_id;
  by_id.reserve(list.size());
  for (JobEntry& entry : list) by_id.try_emplace(entry.job.id, &entry);
  std::vector<std::string> taken;
  taken.reserve(ids.size());
  for (const auto& id : ids) {
    const auto found = by_id.find(id);
    JobEntry* entry = found == by_id.end() ? nullptr : found->second;
    if (entry && entry->start_wait != 0) continue;
    if (entry) entry->start_wait = wait;
    taken.push_back(id);
  }
  return taken;
}

void JobManager::leave_start_wait(std::uint64_t wait) {
  for (JobEntry& entry : *jobs_->lock()) leave_wait(entry, wait);
}

void JobManager::start_in_turn(const std::vector<std::string>& job_ids, std::uint64_t wait) {
  for (const auto& id : job_ids) {
    while (active_count() >= max_concurrent_) {
      if (stopping_.load()) break;
      std::this_thread::sleep_for(kStartWaitStep);
    }
    if (stopping_.load()) break;
    if (auto started = start_one(id, wait); !started)
      log::error(kTarget, "[JobManager] Failed to start job {} (continuing batch): {}", id, started.error());
  }
  // Jobs this wait never came to (the program is ending) may be waited for again by a later start.
  leave_start_wait(wait);
}

void JobManager::start_jobs(const std::vector<std::string>& job_ids) {
  const std::uint64_t wait = ++last_start_wait_;
  std::vector<std::string> ids;
  {
    auto list = jobs_->lock();
    ids = enter_start_wait(*list, job_ids, wait);
  }
  start_in_turn(ids, wait);
}

void JobManager::start_all() {
  const std::uint64_t wait = ++last_start_wait_;
  std::vector<std::string> ids;
  {
    // One walk under one hold: each ended job is reset, and each Pending one no other wait holds
    // enters this wait, so that a job another wait holds, or starts meanwhile, is never taken.
    for (JobEntry& e : *jobs_->lock()) {
      Job& job = e.job;
      if (job.status == JobStatus::Completed || job.status == JobStatus::Failed || job.status == JobStatus::Cancelled) {
        job.status = JobStatus::Pending;
        job.progress = 0;
        job.error.reset();
        job.completed_at.reset();
      }
      if (job.status != JobStatus::Pending || e.start_wait != 0) continue;
      e.start_wait = wait;
      ids.push_back(job.id);
    }
  }
  start_in_turn(ids, wait);
}

namespace {

// Pause (true) or resume (false): the run's flag and state whatever the job's status, then a
// Running job becomes Paused (a Paused one Running).
Status set_paused(std::vector<JobEntry>& list, const std::string& job_id, bool paused) {
  JobEntry* entry = find_entry(list, job_id);
  if (!entry) return std::unexpected(not_found(job_id));
  if (entry->run_control) {
    entry->run_control->pause.exchange(paused);
    entry->run_control->set_state(paused ? RunState::Paused : RunState::Running);
  }
  const JobStatus from = paused ? JobStatus::Running : JobStatus::Paused;
  if (entry->job.status == from) entry->job.status = paused ? JobStatus::Paused : JobStatus::Running;
  return {};
}

}  // namespace

Status JobManager::pause_job(const std::string& job_id) { return set_paused(*jobs_->lock(), job_id, true); }

Status JobManager::resume_job(const std::string& job_id) { return set_paused(*jobs_->lock(), job_id, false); }

Status JobManager::cancel_job(const std::string& job_id) {
  // One hold: the request to the run, the Cancelled mark and the generation count. No process is
  // killed here: the run's own cancel watch kills its encoder, and only that one.
  auto list = jobs_->lock();
  JobEntry* entry = find_entry(*list, job_id);
  if (!entry) return std::unexpected(not_found(job_id));
  if (entry->run_control) entry->run_control->request_cancel();
  Job& job = entry->job;
  if (!is_active(job.status)) return {};
  bump_existing_generation(job_id);
  job.status = JobStatus::Cancelled;
  job.error = std::string(kCancelledByUser);
  job.completed_at = rfc3339_now();
  return {};
}

}  // namespace kestrel
