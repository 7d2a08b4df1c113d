/*
 * Looks up jobs by id, records how a job ended and writes progress from a run into the list.
 */
#include "service/job_list.h"

#include "base/log.h"
#include "base/timestamp.h"

#include <algorithm>

namespace kestrel {

namespace {

// One body serves both overloads: the deduced pointer is const when the list is.
template <class List>
auto* find_in(List& list, const std::string& job_id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const JobEntry& e) { return e.job.id == job_id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

JobEntry* find_entry(std::vector<JobEntry>& list, const std::string& job_id) { return find_in(list, job_id); }

const JobEntry* find_entry(const std::vector<JobEntry>& list, const std::string& job_id) {
  return find_in(list, job_id);
}

// Progress and the output path stay as the run left them.
void end_job(Job& job, JobStatus status, const AppError& error) {
  job.status = status;
  job.error = error.display();
  job.completed_at = rfc3339_now();
}

void mark_failed(Job& job, const AppError& error) { end_job(job, JobStatus::Failed, error); }

void log_job_failed(const std::string& job_id, const std::string& file_name, const AppError& error) {
  log::warn(log::targets::kJobManager, "[JobManager] Job {} ({}) failed: {}", job_id, file_name, error.display());
}

void ProgressReporter::report(std::uint32_t done, std::uint32_t total) const {
  if (!jobs_) return;
  // The lock is held until the record is written, because the entry pointer refers into the vector
  // and would dangle if another thread added or removed a job.
  auto list = jobs_->lock();
  JobEntry* entry = find_entry(*list, job_id_);
  if (entry && is_active(entry->job.status) && entry->run_generation == generation_) {
    entry->job.current_frame = done;
    entry->job.progress = progress_percent(done, total);
  }
}

}  // namespace kestrel
