#pragma once
// The job list: each job with the control block of its latest run, behind one lock, and the
// progress sink through which a run writes into its job's record.

#include "base/guarded.h"
#include "engine/pipeline/run_control.h"
#include "model/app_error.h"
#include "model/job.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

// One job of the list together with the control block of its latest run (none before its first
// start). Keeping the block inside the entry means a removal can never leave a block attached to
// another job.
struct JobEntry {
  Job job;
  std::shared_ptr<RunControl> run_control;
  // The generation of the run that owns `run_control` (0 before the first start); progress
  // reports of an older run carry an older one and are dropped.
  std::uint64_t run_generation = 0;
  // The start wait (start_jobs, start_all) that holds this job until its turn; 0 for none. A job
  // waits in at most one, so a second press while a batch waits never queues it again, and its
  // start, by whichever caller, takes it out.
  std::uint64_t start_wait = 0;
};

// Takes the job out of the start wait `wait` (0: none) when that wait holds it.
inline void leave_wait(JobEntry& entry, std::uint64_t wait) {
  if (wait != 0 && entry.start_wait == wait) entry.start_wait = 0;
}

// The job list behind the job-list lock. Lock order: the shared-settings lock, then this one; the
// generations table and the set of runs in flight are locked only while no other lock is held.
// A run takes this lock alone, briefly, once per reported frame.
using JobList = Guarded<std::vector<JobEntry>>;

// The first job with this id (compared byte for byte), or none.
JobEntry* find_entry(std::vector<JobEntry>& list, const std::string& job_id);
const JobEntry* find_entry(const std::vector<JobEntry>& list, const std::string& job_id);

// Ends the job with `status`, the error's display text and `completed_at` now.
void end_job(Job& job, JobStatus status, const AppError& error);
// Ends the job Failed with the error's display text and `completed_at` now, as a failed run leaves
// it, and logs why (the page shows the reason only as a tooltip; the log keeps it). Call it with
// the job list held: the log line is written after the hold (log_job_failed).
void mark_failed(Job& job, const AppError& error);
void log_job_failed(const std::string& job_id, const std::string& file_name, const AppError& error);

// Writes a run's progress into its job's record in the job list.
class ProgressReporter final : public ProgressSink {
 public:
  // No list: reports go nowhere.
  ProgressReporter() = default;
  ProgressReporter(std::string job_id, std::shared_ptr<JobList> jobs, std::uint64_t generation = 0)
      : job_id_(std::move(job_id)), jobs_(std::move(jobs)), generation_(generation) {}

  // Only a job that is Running or Paused and whose entry still belongs to this run (the same
  // generation) is changed: `current_frame` := done and `progress` := progress_percent(done,
  // total), so at most 99 (the job manager writes 100 on success). A restarted job's record is
  // never written by the run it replaced.
  void report(std::uint32_t done, std::uint32_t total) const override;

 private:
  std::string job_id_;
  std::shared_ptr<JobList> jobs_;
  std::uint64_t generation_ = 0;  // the run's generation
};

}  // namespace kestrel
