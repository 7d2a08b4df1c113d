/*
 * Exercises the job manager's bookkeeping without converting a real movie: its limit of concurrent
 * jobs, cancelling, shutdown, run results, progress and worker threads. Jobs are put straight into
 * the list through a test peer, then the manager or the peer is called and the job is read back as
 * a copy. A job's status lives in the list, while a run is told to stop or pause through flags in
 * a control attached to its job, so cancelling is checked on both sides. Where log lines matter, a
 * capture is opened before the call that writes them and the exact text is counted.
 */
#include "service/job_manager.h"

#include "base/log.h"
#include "base/out_of_memory.h"
#include "engine/pipeline/conversion_run.h"
#include "support/fake_render_engine.h"
#include "support/job_manager_peer.h"
#include "support/memory_frame_sink.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

namespace kestrel {
namespace {

// Only the job limit differs from the default settings. A caller that keeps the returned pointer
// can still change the settings after a manager was built from them.
std::shared_ptr<SettingsInForce> settings_with_limit(std::uint64_t limit) {
  AppSettings app;
  app.max_concurrent_jobs = limit;
  return std::make_shared<SettingsInForce>(std::in_place, app);
}

Job job(std::string id, JobStatus status) {
  Job j;
  // The file name must be made before the next line moves id away. Id "job-2" gives "job-2.swf",
  // the name the failure warning is later checked for.
  j.swf_info.file_name = id + ".swf";
  j.id = std::move(id);
  j.status = status;
  return j;
}

// Returns a copy, so later changes to the list don't show in it. An unknown id records a test
// failure and yields a default job, and the calling test runs on.
Job find(JobManager& m, const std::string& id) {
  for (const auto& e : *test::JobManagerPeer(m).jobs()->lock())
    if (e.job.id == id) return e.job;
  ADD_FAILURE() << "no job " << id;
  return {};
}

// The limit is read once, at construction: a stored 3 gives 3 and stays 3 after the settings
// change to 7, while a stored 0 is raised to 1.
TEST(JobManagerLimit, TakenOnceFromTheSettingsWithZeroAsOne) {
  struct Row {
    std::uint64_t stored;
    std::size_t limit;
  };
  for (const Row row : {Row{0, 1}, Row{1, 1}, Row{3, 3}}) {
    SCOPED_TRACE(row.stored);
    auto settings = settings_with_limit(row.stored);
    JobManager manager(settings);
    EXPECT_EQ(test::JobManagerPeer(manager).max_concurrent(), row.limit);
    settings->lock()->max_concurrent_jobs = 7;  // saved later: no effect on the running manager
    EXPECT_EQ(test::JobManagerPeer(manager).max_concurrent(), row.limit);
  }
}

TEST(JobManagerLimit, SettingsLockHeldAtStartGivesOne) {
  auto settings = settings_with_limit(4);
  // Held until the test ends, so a constructor that waited for this lock would never return and
  // made.get() would hang. The manager must fall back to 1 instead of the stored 4.
  auto held = settings->lock();
  auto made = std::async(std::launch::async, [&] {
    JobManager manager(settings);
    return test::JobManagerPeer(manager).max_concurrent();
  });
  EXPECT_EQ(made.get(), 1u);
}

class JobManagerTest : public ::testing::Test {
 protected:
  JobManagerTest() : manager(settings_with_limit(2)) {}
  JobManager manager;
  // Declared after manager because it is initialised from it, and members are initialised in
  // declaration order.
  test::JobManagerPeer peer{manager};
};

TEST_F(JobManagerTest, CancelAllMarksOnlyActiveJobsAndWakesPausedRuns) {
  peer.append_job(job("pending", JobStatus::Pending));
  peer.append_job(job("running", JobStatus::Running));
  peer.append_job(job("paused", JobStatus::Paused));
  peer.append_job(job("done", JobStatus::Completed));
  // Running but with no control attached: the cancel must still mark the job, though there is no
  // flag to raise.
  peer.append_job(job("no-control", JobStatus::Running));
  auto running = peer.attach_run_control("running");
  auto paused = peer.attach_run_control("paused");
  // Raises the pause flag beforehand, so that finding it false afterwards proves the cancel
  // cleared it.
  paused->pause.exchange(true);

  log::Capture capture;
  manager.cancel_all_running();
  EXPECT_EQ(capture.count(log::Level::Info, "[JobManager] All running jobs cancelled"), 1u);
  for (const char* id : {"running", "paused", "no-control"}) {
    SCOPED_TRACE(id);
    Job j = find(manager, id);
    EXPECT_EQ(j.status, JobStatus::Cancelled);
    EXPECT_EQ(j.error, "Cancelled by user");
    EXPECT_TRUE(j.completed_at);
  }
  EXPECT_TRUE(running->cancel.load());
  EXPECT_TRUE(paused->cancel.load());
  EXPECT_FALSE(paused->pause.load());
  EXPECT_EQ(find(manager, "pending").status, JobStatus::Pending);
  EXPECT_FALSE(find(manager, "pending").error);
  EXPECT_EQ(find(manager, "done").status, JobStatus::Completed);
  // No generation is requested in this test, so the value is still the initial 0 and a bump by the
  // cancel would show.
  EXPECT_EQ(peer.current_generation("running"), 0u);  // cancel-all leaves generations alone

  // Cleared so that the next count belongs to the empty manager alone. An explicit cancel-all logs
  // its line even with no jobs, unlike shutdown.
  capture.clear();
  JobManager empty(settings_with_limit(1));
  empty.cancel_all_running();
  EXPECT_EQ(capture.count(log::Level::Info, "[JobManager] All running jobs cancelled"), 1u);
}

// The end of the program used to log "All running jobs cancelled" twice, even with no job.
TEST_F(JobManagerTest, ShutdownLogsAllRunningJobsCancelledOnceAndOnlyWhenAJobWasCancelled) {
  log::Capture capture;
  JobManager idle(settings_with_limit(1));
  test::JobManagerPeer(idle).append_job(job("done", JobStatus::Completed));
  idle.begin_shutdown();
  idle.shutdown();
  EXPECT_EQ(capture.count(log::Level::Info, "[JobManager] All running jobs cancelled"), 0u);

  // The capture still stands at zero for this message, so the final count of one comes from this
  // manager. It also shows that begin_shutdown and shutdown don't both log the cancel.
  peer.append_job(job("running", JobStatus::Running));
  manager.begin_shutdown();
  manager.shutdown();
  EXPECT_EQ(find(manager, "running").status, JobStatus::Cancelled);
  EXPECT_EQ(capture.count(log::Level::Info, "[JobManager] All running jobs cancelled"), 1u);
}

TEST_F(JobManagerTest, CloseWhileTheJobListIsHeldMarksNothingButStillLogs) {
  peer.append_job(job("running", JobStatus::Running));
  auto control = peer.attach_run_control("running");
  log::Capture capture;
  {
    // A two-way handshake: holding reports that the other thread has the list's lock, and release
    // lets it give the lock up.
    std::promise<void> holding, release;
    std::thread reporter([&] {
      auto list = peer.jobs()->lock();  // a progress report in flight
      holding.set_value();
      release.get_future().wait();
    });
    holding.get_future().wait();
    // The lock is released only after this call returns, so a call that waited for it would
    // deadlock the test.
    manager.cancel_all_and_kill();  // must not wait
    release.set_value();
    reporter.join();
  }
  EXPECT_EQ(find(manager, "running").status, JobStatus::Running);
  EXPECT_FALSE(control->cancel.load());
  EXPECT_EQ(capture.count(log::Level::Info, "[JobManager] All jobs cancelled and FFmpeg processes killed"), 1u);

  // With the list free again, the same call does mark the job and raise its cancel flag, so the
  // skipped first attempt does not prevent a later one.
  manager.cancel_all_and_kill();
  EXPECT_EQ(find(manager, "running").status, JobStatus::Cancelled);
  EXPECT_TRUE(control->cancel.load());
}

// A removal shifts the positions of the jobs behind it; the run control travels with its job,
// so a cancel still reaches the right run and no other.
TEST_F(JobManagerTest, RemovingAJobNeverRedirectsAnotherJobsRunControl) {
  peer.append_job(job("first", JobStatus::Completed));
  peer.append_job(job("second", JobStatus::Running));
  peer.append_job(job("third", JobStatus::Running));
  // This handle is still read after the job has been erased, to show that a cancel for the missing
  // id leaves the old control untouched.
  auto first = peer.attach_run_control("first");
  auto second = peer.attach_run_control("second");
  auto third = peer.attach_run_control("third");
  {
    auto list = peer.jobs()->lock();
    // "third" moves from position 2 to 1, where "second" stood. Controls kept by position would
    // now pair the wrong job and run.
    list->erase(list->begin());
  }
  peer.signal_run_cancel("third");
  EXPECT_TRUE(third->cancel.load());
  EXPECT_FALSE(second->cancel.load());
  EXPECT_FALSE(first->cancel.load());
  peer.signal_run_cancel("first");  // gone: nothing happens
  EXPECT_FALSE(first->cancel.load());
  EXPECT_EQ(peer.attach_run_control("first"), nullptr);
}

TEST_F(JobManagerTest, RunResultsAreAppliedOnlyForTheCurrentGenerationAndAFailureIsLogged) {
  struct Row {
    std::string_view name;
    JobStatus before;
    // When set, a newer generation is taken after the run's own, so the result arrives with an
    // outdated number and must change nothing.
    bool stale;
    Result<std::filesystem::path> result;
    JobStatus after;
    std::optional<std::string> error;
  };
  // A run's error is stored in its display form, so a run that reports the cancel gives "Job
  // error: Cancelled by user", whereas cancel-all stores the bare text. A job already cancelled
  // stays so even when its run succeeds.
  const Row rows[] = {
      {"success", JobStatus::Running, false, std::filesystem::path("out/clip.mp4"), JobStatus::Completed, {}},
      {"cancelled", JobStatus::Running, false, std::unexpected(AppError::job("Cancelled by user")),
       JobStatus::Cancelled, "Job error: Cancelled by user"},
      {"failed", JobStatus::Paused, false, std::unexpected(AppError::encoder("boom")), JobStatus::Failed,
       "Encoder error: boom"},
      // Only the cancel error cancels: a failure that merely names the word fails.
      {"failed, word in the text", JobStatus::Running, false,
       std::unexpected(AppError::encoder("cannot write /videos/Cancelled/clip.mp4")), JobStatus::Failed,
       "Encoder error: cannot write /videos/Cancelled/clip.mp4"},
      {"already cancelled", JobStatus::Cancelled, false, std::filesystem::path("x.mp4"), JobStatus::Cancelled, {}},
      {"stale", JobStatus::Running, true, std::filesystem::path("x.mp4"), JobStatus::Running, {}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own id, since the jobs of earlier rows stay in the same manager's list.
    const std::string id = fmt::format("job-{}", n++);
    peer.append_job(job(id, row.before));
    const std::uint64_t generation = peer.next_generation(id);
    if (row.stale) peer.next_generation(id);
    log::Capture capture;
    peer.apply_run_result(id, generation, row.result);
    Job j = find(manager, id);
    EXPECT_EQ(j.status, row.after);
    EXPECT_EQ(j.error, row.error);
    if (row.after == JobStatus::Completed) {
      EXPECT_EQ(j.progress, 100u);
      EXPECT_EQ(j.output_path, std::filesystem::path("out/clip.mp4"));
    }
    // The "already cancelled" row must not log this: its generation is current, and it is the
    // job's status that keeps the result out.
    EXPECT_EQ(capture.count(log::Level::Info, "[JobManager] Ignoring stale run result"), row.stale ? 1u : 0u);
    // A failure's reason is kept in the log with the job and its movie; nothing else is warned of.
    const std::string warned = fmt::format("[JobManager] Job {} ({}.swf) failed: {}", id, id, row.error.value_or(""));
    EXPECT_EQ(capture.count(log::Level::Warn, warned), row.after == JobStatus::Failed ? 1u : 0u);
    EXPECT_EQ(capture.find(log::Level::Warn, "").size(), row.after == JobStatus::Failed ? 1u : 0u);
  }
  peer.apply_run_result("missing", 0, std::filesystem::path("x"));  // nothing to change, no failure
}

TEST_F(JobManagerTest, ActiveRunGuardLeavesTheSetAlsoWhenUnwinding) {
  try {
    auto guard = peer.enter_active_run("a");
    EXPECT_TRUE(peer.run_in_flight("a"));
    // Leaving the block destroys guard before the handler runs, so the check after it sees the set
    // without "a".
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(peer.run_in_flight("a"));
}

// A run that ends by an exception leaves its job Failed with the message, not Running.
TEST_F(JobManagerTest, AnExceptionInsideARunMarksTheJobFailed) {
  test::TempDir dir;
  Job j = job("thrower", JobStatus::Running);
  peer.append_job(j);
  auto control = peer.attach_run_control("thrower");
  // The result below must carry the job's current generation, or it would be ignored as stale and
  // the job would stay Running.
  const auto generation = peer.next_generation("thrower");
  AppSettings app;
  app.output_dir = dir.path();
  ConvertSettings settings;
  settings.output_format = OutputFormat::Gif;
  // The engine is a fake, and making the frame sink throws. run_conversion must turn that
  // exception into an error result, since nothing here catches it.
  RunServices services{
      test::fake_engine_factory(std::make_shared<test::FakeEngineLog>()),
      [](const EncoderConfig&, const AppSettings&) -> Result<std::unique_ptr<FrameSink>> { throw std::bad_alloc(); }};
  auto result = run_conversion(control, test::blank_movie(3), "clip", settings, app, std::nullopt,
                               ProgressReporter{"thrower", peer.jobs()}, services);
  peer.apply_run_result("thrower", generation, result);
  Job after = find(manager, "thrower");
  EXPECT_EQ(after.status, JobStatus::Failed);
  // An assert, because the next line dereferences the optional.
  ASSERT_TRUE(after.error);
  EXPECT_EQ(*after.error, "Pipeline error: Movie needs more memory than this machine allows");
}

// Progress reports reach the job while it runs, never show 100, and pass over other states.
TEST_F(JobManagerTest, ProgressReportsTouchOnlyActiveJobsAndStopAt99) {
  peer.append_job(job("run", JobStatus::Running));
  peer.append_job(job("done", JobStatus::Completed));
  ProgressReporter run{"run", peer.jobs()};
  ProgressReporter done{"done", peer.jobs()};
  struct Row {
    std::uint32_t done, total, percent;
  };
  // The percentage is rounded down and capped: 2 of 3 gives 66, while 3 of 3 and 5 of 3 both give
  // 99. A total of 0 gives 0 rather than a division by zero. The frame number is not capped, so 5
  // of 3 is stored as frame 5.
  for (const Row row : {Row{0, 0, 0}, Row{1, 3, 33}, Row{2, 3, 66}, Row{3, 3, 99}, Row{5, 3, 99}}) {
    SCOPED_TRACE(fmt::format("{}/{}", row.done, row.total));
    run.report(row.done, row.total);
    EXPECT_EQ(find(manager, "run").progress, row.percent);
    EXPECT_EQ(find(manager, "run").current_frame, row.done);
  }
  // On an active job this would show 50; the completed one keeps its 0.
  done.report(1, 2);
  EXPECT_EQ(find(manager, "done").progress, 0u);
  ProgressReporter{"missing", peer.jobs()}.report(1, 2);
}

// A worker ended by an exception logs it by its kind, and the manager goes on.
TEST_F(JobManagerTest, AWorkerEndedByAnExceptionLogsIt) {
  const std::string oom(kOutOfMemoryText);
  // std::bad_alloc is itself a std::exception, so it has to be recognised before the general case
  // to get its own text. A thrown int has no message and is logged as unknown.
  const std::pair<std::function<void()>, std::string> rows[] = {
      {[] { throw std::runtime_error("worker failure"); },
       "[JobManager] Run worker ended by an exception: worker failure"},
      {[] { throw std::bad_alloc(); }, "[JobManager] Run worker ended: " + oom},
      {[] { throw 7; }, "[JobManager] Run worker ended by an exception: unknown exception"},
  };
  for (const auto& [raise, logged] : rows) {
    SCOPED_TRACE(logged);
    log::Capture capture;
    peer.spawn_worker(raise);
    // The log is read as soon as the count reaches zero, so a worker must write its line before it
    // leaves the count.
    EXPECT_TRUE(test::eventually([&] { return peer.worker_count() == 0; }));
    EXPECT_EQ(capture.count(log::Level::Error, logged), 1u);
  }
}

TEST_F(JobManagerTest, WorkersAreJoinedAndShutdownStopsTheirRuns) {
  peer.append_job(job("long", JobStatus::Running));
  auto control = peer.attach_run_control("long");
  std::atomic<bool> saw_cancel{false};
  // Plays the part of a run, polling its control until a cancel is requested. It writes to the
  // local saw_cancel, so it must be joined before the test returns.
  peer.spawn_worker(
      [control, &saw_cancel] { saw_cancel = test::eventually([&] { return control->cancel_requested(); }); });
  peer.spawn_worker([] { throw std::runtime_error("worker failure"); });  // caught at its edge
  // The worker that threw leaves the count without a shutdown, and the polling one remains.
  EXPECT_TRUE(test::eventually([&] { return peer.worker_count() == 1; }));
  // The cancel has to be raised before the join. In the other order the join would wait until the
  // poll gave up, and saw_cancel would be false.
  manager.shutdown();
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(peer.worker_count(), 0u);
  EXPECT_EQ(find(manager, "long").status, JobStatus::Cancelled);
}

}  // namespace
}  // namespace kestrel
