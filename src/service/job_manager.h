#pragma once
// The job manager: the list of conversion jobs with the control block of each job's latest run,
// the runs still in flight, a run generation per job id (so a superseded run's late result is
// recognised and dropped) and the concurrency limit. One per application.
//
// Lock order, for every operation here and in the commands: a job's start lock (held by one start
// of that job for the whole start), then the shared-settings lock, then the job-list lock, then
// the generations lock. The generations lock is a leaf: nothing is locked while it is held, and
// it is taken alone or inside the job-list lock, so a status change and the generation it implies
// are one step. The in-flight lock, the worker list's lock, the start-lock table and the
// run-folder lock are each taken only while no other lock is held. No lock but a job's start lock is held across a sleep or a
// wait for a run.

#include "base/guarded.h"
#include "engine/pipeline/conversion_run.h"
#include "engine/pipeline/run_control.h"
#include "model/app_error.h"
#include "model/app_settings.h"
#include "platform/leftover_files.h"
#include "service/job_list.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {

namespace test {
class JobManagerPeer;
}

// The settings in force, shared by the application state's settings store and the job manager.
using SettingsInForce = Guarded<AppSettings>;

// Ids of jobs whose run worker has started and not yet finished handling its result.
using ActiveRuns = Guarded<std::set<std::string>>;

// Held by a run worker from the moment its id entered the in-flight set until its result has
// been applied or dropped; going away (also by an exception) takes the id out again.
class ActiveRunGuard {
 public:
  ActiveRunGuard(std::string job_id, std::shared_ptr<ActiveRuns> runs);
  ActiveRunGuard(const ActiveRunGuard&) = delete;
  ActiveRunGuard& operator=(const ActiveRunGuard&) = delete;
  ~ActiveRunGuard();

 private:
  std::string job_id_;
  std::shared_ptr<ActiveRuns> runs_;
};

class JobManager {
 public:
  // Takes the limit from the settings once, without waiting for their lock (1 when it is held,
  // and 1 for a stored 0); saving other settings later does not change it.
  explicit JobManager(std::shared_ptr<SettingsInForce> settings);
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;
  // Shuts down (below) when workers are left.
  ~JobManager();

  // Where each start notes the folder its run writes into, so that the start-up clean-up of a
  // later program covers it; none (the default) notes nothing.
  void set_run_folders(std::shared_ptr<platform::RunFolders> folders);

  // Probes and analyses the movie, then appends a Pending job with an output path that no other
  // job and nothing on disk has; answers the job's id. Only the probe's errors fail it.
  Result<std::string> add_job(const std::filesystem::path& movie, const ConvertSettings& settings);

  // Starts (or restarts) one job; returns once its run is handed to its worker. Starts of one job
  // run one after the other. Fails with Job "Job {} not found", "Max concurrent jobs ({})
  // reached" or "Job {} is already running", which change nothing, its generation included; or
  // with the error of a movie file that cannot be read (gone, not a regular file, unreadable),
  // which also ends the job Failed with that error, as a failed run does.
  Status start_job(const std::string& job_id);
  // Starts the ids in order, each once the active jobs leave a place under the limit (looking
  // every 500 ms); a failed start is logged and passed over. A job that already waits for its turn
  // in another start_jobs or start_all, or that is listed twice, is waited for once: the wait that
  // holds it starts it, with the settings it has at that moment.
  void start_jobs(const std::vector<std::string>& job_ids);
  // Makes every finished job Pending again, then starts every Pending job as start_jobs does.
  void start_all();

  Status pause_job(const std::string& job_id);
  Status resume_job(const std::string& job_id);
  // Asks the job's run to stop (the run then kills its own encoder; no other process is touched);
  // an active job becomes Cancelled and its generation is counted up in the same step.
  Status cancel_job(const std::string& job_id);
  // Removes every finished job.
  void clear_finished();
  // Cancels every active job, kills every encoder and empties the list.
  void clear_all();

  std::vector<JobSummary> get_jobs() const;
  Result<Job> get_job(const std::string& job_id) const;
  // A missing id changes nothing and succeeds; an active job is refused.
  Status remove_job(const std::string& job_id);
  // New settings and a fresh output path for a job that is not active; the path is one that no
  // other job has and nothing on disk occupies.
  Status update_job_settings(const std::string& job_id, const ConvertSettings& settings);

  // Every active job: its run asked to stop, its status Cancelled with "Cancelled by user".
  // Pending and finished jobs are left alone; generations are not touched; no process is killed.
  void cancel_all_running();

  // For the window's close request, which must not wait: marks the jobs as cancel_all_running
  // does only when the job list is free at this moment, then kills every registered FFmpeg
  // encoder process in any case.
  void cancel_all_and_kill();

  // For the end of the program, before the commands are waited for: start waits stop waiting and
  // start no more ids, every active job is cancelled and the encoders are killed.
  void begin_shutdown();
  // For the end of the program: cancels every active job, kills the encoder processes, gives the
  // workers up to `grace` to end, then joins every one of them, so no worker outlives the
  // job manager.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  // Tests drive the steps below one at a time.
  friend class test::JobManagerPeer;

  struct Worker {
    std::thread thread;
    std::future<void> done;  // ready once the body has returned
  };
  // What one run's worker is handed, taken from the job in the hold that marks it Running.
  struct RunRequest {
    std::string job_id;
    std::uint64_t generation = 0;
    std::shared_ptr<RunControl> control;
    std::vector<std::uint8_t> movie;
    std::string stem;
    ConvertSettings settings;
    std::filesystem::path output_path;
    // Keeps the id in the in-flight set until the result has been applied or dropped.
    std::shared_ptr<ActiveRunGuard> in_flight;
  };

  // Replaces the render engine and frame sinks that later runs are made with.
  void set_run_services(RunServices services);
  // Appends a job with no run control yet.
  void append_job(Job job);

  // Gives the job a fresh run control (replacing its last run's) and answers it; none when the
  // job is not in the list.
  std::shared_ptr<RunControl> attach_run_control(const std::string& job_id);
  // Asks the job's current run, when it has one, to stop (and releases it from a pause).
  void signal_run_cancel(const std::string& job_id);

  // Enters the id into the in-flight set; the guard takes it out again.
  std::shared_ptr<ActiveRunGuard> enter_active_run(const std::string& job_id);
  bool run_in_flight(const std::string& job_id) const;
  // Asks a run of this job still going, or winding down after a cancel, to stop and waits (up to
  // 30 s, looking every 100 ms) until it has left the in-flight set.
  void wait_out_run_in_flight(const std::string& job_id);

  // Counts the job's generation up and answers the new value (a missing entry counts as 0).
  std::uint64_t next_generation(const std::string& job_id);
  std::uint64_t current_generation(const std::string& job_id) const;
  // Under the job-list lock: counts the job's generation up when it has an entry.
  void bump_existing_generation(const std::string& job_id);

  std::shared_ptr<std::mutex> start_lock(const std::string& job_id);
  // start_job for the start wait `wait` (0: for no wait). A job that is no longer in that wait
  // (another caller has started it since) is not started again, and that is no failure. Each end of
  // the start takes the job out of `wait` in the hold that decides it.
  Status start_one(const std::string& job_id, std::uint64_t wait);
  // In one hold of the job list: the checks, the new generation and the Running mark, so that a
  // refused start leaves the generation as it was and no cancel or result can fall between them.
  // The job leaves any start wait it is in. Answers the request for the job's worker, its movie
  // still to be filled in.
  Result<RunRequest> mark_running(const std::string& job_id, std::uint64_t wait);
  // A start whose movie the file refused: the job, when it is not active, ends Failed with the
  // error, as a failed run leaves it.
  void fail_start(const std::string& job_id, std::uint64_t wait, const AppError& error);
  // Puts the jobs of `ids` into the start wait `wait`, in one hold: a job already in a wait (also
  // this one, for an id given twice) is left out; an id no job has stays, for its start to report.
  // Answers the ids to start, in their order.
  static std::vector<std::string> enter_start_wait(std::vector<JobEntry>& list, const std::vector<std::string>& ids,
                                                   std::uint64_t wait);
  // Takes every job still in `wait` out of it.
  void leave_start_wait(std::uint64_t wait);
  // The start wait over ids entered into `wait` (start_jobs, start_all).
  void start_in_turn(const std::vector<std::string>& job_ids, std::uint64_t wait);
  std::size_t active_count() const;

  // Runs `body` (a run's worker) on a thread of its own, kept until it has ended and been
  // joined; an exception escaping `body` is logged. Threads of earlier workers that have ended
  // are joined here.
  void spawn_worker(std::function<void()> body);
  // The body of a run's worker: converts, then applies or drops the result.
  void run_job(RunRequest request);
  // Applies a run's result when `generation` is still the job's current one: success makes the
  // job Completed (progress 100, the produced path, completed_at); a failure makes it Cancelled
  // when it is the run's cancel error, else Failed, with its display text as the error. A job
  // that is gone or already Cancelled is left alone; a stale result is dropped with a log line.
  void apply_run_result(const std::string& job_id, std::uint64_t generation,
                        const Result<std::filesystem::path>& result);
  // Joins the workers whose body has returned; answers those still running.
  void reap_workers(std::vector<Worker>& workers);
  // Workers started and not yet joined.
  std::size_t worker_count();

  std::shared_ptr<SettingsInForce> settings_;
  std::shared_ptr<JobList> jobs_;
  std::shared_ptr<ActiveRuns> active_runs_;
  std::shared_ptr<Guarded<std::map<std::string, std::uint64_t>>> generations_;
  std::size_t max_concurrent_ = 1;
  // Set by tests only; otherwise each run makes the program's own services from the settings it
  // runs with, so every FFmpeg it starts (the stream decoder's too) is the configured one.
  Guarded<std::optional<RunServices>> run_services_;
  Guarded<std::shared_ptr<platform::RunFolders>> run_folders_;
  Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> start_locks_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> last_start_wait_{0};  // numbers the start waits from 1
  Guarded<std::vector<Worker>> workers_;
};

}  // namespace kestrel
