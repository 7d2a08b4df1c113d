/*
 * Lets a test call single steps of a JobManager directly, each method passing its arguments on to
 * the manager member of the same purpose and handing back what that returns. It adds no locking,
 * checks or state, so the order of calls is up to the test.
 */
#pragma once
// The job manager's own steps (its list, run controls, generations, the in-flight set and the
// workers), for tests that drive them one at a time.

#include "service/job_manager.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kestrel::test {

// Borrows the manager, which must outlive the peer. Copies of a peer act on the same manager.
class JobManagerPeer {
 public:
  explicit JobManagerPeer(JobManager& manager) : manager_(manager) {}

  std::size_t max_concurrent() const { return manager_.max_concurrent_; }
  // Returns a reference to the manager's own pointer; copy the shared_ptr to keep the list beyond
  // the manager's life.
  const std::shared_ptr<JobList>& jobs() const { return manager_.jobs_; }
  void set_run_services(RunServices services) { manager_.set_run_services(std::move(services)); }
  void append_job(Job job) { manager_.append_job(std::move(job)); }
  std::shared_ptr<RunControl> attach_run_control(const std::string& job_id) {
    return manager_.attach_run_control(job_id);
  }
  void signal_run_cancel(const std::string& job_id) { manager_.signal_run_cancel(job_id); }
  std::shared_ptr<ActiveRunGuard> enter_active_run(const std::string& job_id) {
    return manager_.enter_active_run(job_id);
  }
  bool run_in_flight(const std::string& job_id) const { return manager_.run_in_flight(job_id); }
  std::uint64_t next_generation(const std::string& job_id) { return manager_.next_generation(job_id); }
  std::uint64_t current_generation(const std::string& job_id) const { return manager_.current_generation(job_id); }
  void apply_run_result(const std::string& job_id, std::uint64_t generation,
                        const Result<std::filesystem::path>& result) {
    manager_.apply_run_result(job_id, generation, result);
  }
  void spawn_worker(std::function<void()> body) { manager_.spawn_worker(std::move(body)); }
  std::size_t worker_count() { return manager_.worker_count(); }

 private:
  JobManager& manager_;
};

}  // namespace kestrel::test
