#pragma once
// The control block of one conversion run and the job list a run reports its progress into.

#include "base/guarded.h"
#include "model/job.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

enum class RunState : std::uint8_t { NotStarted = 0, Running = 1, Paused = 2, Cancelled = 3, Completed = 4 };

// Shared by the job manager and the run's threads and read or written without any lock. The
// requests (`cancel`, `pause`) are written only by the job manager and the commands; the run
// writes `state`, `progress` and `current_frame`. Every write is a sequentially consistent
// exchange, so a request reaches the run's threads at once. A new block is made for every start.
struct RunControl {
  std::atomic<std::uint8_t> state{0};           // a RunState
  std::atomic<std::uint32_t> progress{0};       // percent, 0 to 100
  std::atomic<std::uint32_t> current_frame{0};  // index of the last frame handed on
  std::atomic<bool> cancel{false};
  std::atomic<bool> pause{false};

  RunState run_state() const { return static_cast<RunState>(state.load()); }
  void set_state(RunState s) { state.exchange(static_cast<std::uint8_t>(s)); }
  bool cancel_requested() const { return cancel.load(); }
  bool pause_requested() const { return pause.load(); }
  // Asks the run to stop, and releases it from a pause so that it sees the request.
  void request_cancel() {
    cancel.exchange(true);
    pause.exchange(false);
  }
};

// One job of the list together with the control block of its latest run (none before its first
// start). Keeping the block inside the entry means a removal can never leave a block attached to
// another job.
struct JobEntry {
  Job job;
  std::shared_ptr<RunControl> run_control;
  // The generation of the run that owns `run_control` (0 before the first start); progress
  // reports of an older run carry an older one and are dropped.
  std::uint64_t run_generation = 0;
};

// The job list behind the job-list lock. Lock order: the shared-settings lock, then this one; the
// generations table and the set of runs in flight are locked only while no other lock is held.
// A run takes this lock alone, briefly, once per reported frame.
using JobList = Guarded<std::vector<JobEntry>>;

// Holds the calling thread while the run is paused, looking every 100 ms. Cancel is looked at
// before pause on every round, because a cancel also clears pause: a thread that looked at pause
// first would take a cancel for a resume and do one more step. False when a cancel is seen
// (state := Cancelled), true once the run may go on.
bool wait_out_pause(RunControl& control);

// Percent done for a progress display that is never shown complete while work remains: 0 of
// nothing, 99 once `done` reaches `total`, otherwise done ÷ total × 99 rounded down.
std::uint32_t progress_percent(std::uint32_t done, std::uint32_t total);

// Writes a run's progress into its job's record in the job list.
struct ProgressReporter {
  std::string job_id;
  std::shared_ptr<JobList> jobs;  // none: reports go nowhere (benchmarks, tests of the run alone)
  std::uint64_t generation = 0;   // the run's generation

  // Only a job that is Running or Paused and whose entry still belongs to this run (the same
  // generation) is changed: `current_frame` := done and `progress` := progress_percent(done,
  // total), so at most 99 (the job manager writes 100 on success). A restarted job's record is
  // never written by the run it replaced.
  void report(std::uint32_t done, std::uint32_t total) const;
};

}  // namespace kestrel
