// Adding, starting, cancelling and changing jobs through the job manager, with the fake render
// engine and the in-memory sink (a sink that stalls keeps a run going until it is cancelled or
// released).
#include "base/log.h"
#include "engine/media/process_registry.h"
#include "engine/render_engine/swf_render_engine.h"
#include "platform/process.h"
#include "service/job_manager.h"
#include "support/fake_render_engine.h"
#include "support/job_manager_peer.h"
#include "support/long_timeline_movie.h"
#include "support/memory_frame_sink.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace kestrel {
namespace {

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class JobRunsTest : public ::testing::Test {
 protected:
  explicit JobRunsTest(std::uint64_t limit = 2) {
    AppSettings app;
    app.max_concurrent_jobs = limit;
    app.output_dir = dir.path() / "out";
    settings = std::make_shared<SettingsInForce>(std::in_place, app);
    manager = std::make_unique<JobManager>(settings);
    // Each run gets a sink of its own (an interrupt of one run's sink must not fail the next run's).
    peer().set_run_services(
        RunServices{test::fake_engine_factory(engine_log),
                    [this](const EncoderConfig& config, const AppSettings& app) -> Result<std::unique_ptr<FrameSink>> {
                      auto log = std::make_shared<test::MemorySinkLog>();
                      {
                        std::lock_guard lock(sinks_mutex);
                        log->stall_writes = stall;
                        sinks.push_back(log);
                      }
                      return test::memory_sink_factory(log)(config, app);
                    }});
  }
  ~JobRunsTest() override {
    release_runs();
    manager->shutdown();
  }

  std::string add(const std::string& relative, OutputFormat format = OutputFormat::Gif, std::uint16_t frames = 4) {
    const auto path = dir.path() / relative;
    write_file(path, test::blank_movie(frames));
    ConvertSettings s;
    s.output_format = format;
    auto id = manager->add_job(path, s);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? *id : std::string();
  }
  Job job(const std::string& id) { return *manager->get_job(id); }
  test::JobManagerPeer peer() { return test::JobManagerPeer(*manager); }
  bool becomes(const std::string& id, JobStatus status) {
    return test::eventually([&] { return job(id).status == status; });
  }
  bool settled(const std::string& id) {
    return test::eventually([&] { return !peer().run_in_flight(id); });
  }
  void release_runs() {
    std::lock_guard lock(sinks_mutex);
    stall = false;
    for (auto& log : sinks) {
      std::lock_guard sink_lock(log->mutex);
      log->stall_writes = false;
      log->changed.notify_all();
    }
  }
  // A run is inside a stalled write.
  bool writing() {
    return test::eventually([&] {
      std::lock_guard lock(sinks_mutex);
      for (auto& log : sinks) {
        std::lock_guard sink_lock(log->mutex);
        if (log->writing) return true;
      }
      return false;
    });
  }

  test::TempDir dir;
  std::shared_ptr<SettingsInForce> settings;
  std::shared_ptr<test::FakeEngineLog> engine_log = std::make_shared<test::FakeEngineLog>();
  std::mutex sinks_mutex;  // guards stall and sinks
  bool stall = true;
  std::vector<std::shared_ptr<test::MemorySinkLog>> sinks;
  std::unique_ptr<JobManager> manager;
};

class JobRunsLimitOneTest : public JobRunsTest {
 protected:
  JobRunsLimitOneTest() : JobRunsTest(1) {}
};

TEST_F(JobRunsTest, AddedJobsGetOutputPathsNoOtherJobOrFileHas) {
  const auto out = dir.path() / "out";
  std::filesystem::create_directories(out);
  std::ofstream(out / "taken.gif") << "x";
  struct Row {
    std::string movie;
    OutputFormat format;
    std::string expected;
  };
  const Row rows[] = {
      {"a/intro.swf", OutputFormat::Mp4, "intro.mp4"},    {"b/intro.swf", OutputFormat::Mp4, "intro_1.mp4"},
      {"c/intro.swf", OutputFormat::Mp4, "intro_2.mp4"},  {"taken.swf", OutputFormat::Gif, "taken_1.gif"},
      {"seq.swf", OutputFormat::PngSeq, "seq_png"},       {"d/seq.swf", OutputFormat::PngSeq, "seq_png_1"},
      {"alpha.swf", OutputFormat::AviAlpha, "alpha.avi"}, {"dvd.swf", OutputFormat::Mpeg, "dvd.mpg"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.movie);
    Job j = job(add(row.movie, row.format));
    EXPECT_EQ(j.output_path, out / row.expected);
    EXPECT_EQ(j.status, JobStatus::Pending);
    EXPECT_EQ(j.total_frames, 4u);
    EXPECT_FALSE(j.content_type.empty());
  }
}

TEST_F(JobRunsTest, AddingSomethingThatIsNoMovieAddsNothing) {
  std::ofstream(dir.path() / "note.swf") << "not a movie at all";
  EXPECT_FALSE(manager->add_job(dir.path() / "note.swf", ConvertSettings{}));
  EXPECT_FALSE(manager->add_job(dir.path() / "missing.swf", ConvertSettings{}));
  EXPECT_TRUE(manager->get_jobs().empty());
}

// The same movie name in two folders, switched to one format in one folder, must not share a path.
TEST_F(JobRunsTest, UpdatedSettingsNeverGiveTwoJobsOneOutputPath) {
  const std::string a = add("a/intro.swf");
  const std::string b = add("b/intro.swf");
  ConvertSettings mp4;
  mp4.output_format = OutputFormat::Mp4;
  mp4.output_dir = dir.path() / "shared";
  ASSERT_TRUE(manager->update_job_settings(a, mp4));
  ASSERT_TRUE(manager->update_job_settings(b, mp4));
  EXPECT_EQ(job(a).output_path, dir.path() / "shared" / "intro.mp4");
  EXPECT_EQ(job(b).output_path, dir.path() / "shared" / "intro_1.mp4");
  // Updating a job again may keep its own path: only other jobs' paths are skipped.
  ASSERT_TRUE(manager->update_job_settings(a, mp4));
  EXPECT_EQ(job(a).output_path, dir.path() / "shared" / "intro.mp4");
  EXPECT_EQ(manager->update_job_settings("nope", mp4).error().display(), "Job error: Job nope not found");
}

TEST_F(JobRunsTest, ARunningJobCannotBeChangedOrRemoved) {
  const std::string id = add("clip.swf");
  ASSERT_TRUE(manager->start_job(id));
  EXPECT_EQ(manager->remove_job(id).error().display(), "Job error: Cannot remove a running job. Cancel it first.");
  EXPECT_EQ(manager->update_job_settings(id, ConvertSettings{}).error().display(),
            "Job error: Cannot change settings while a job is running");
  ASSERT_TRUE(manager->cancel_job(id));
  EXPECT_TRUE(manager->remove_job(id));
  EXPECT_TRUE(manager->remove_job(id));  // gone: still no failure
  EXPECT_TRUE(manager->get_jobs().empty());
}

TEST_F(JobRunsTest, ARunCompletesWithItsOutputAndFullProgress) {
  const std::string id = add("clip.swf");
  release_runs();
  ASSERT_TRUE(manager->start_job(id));
  ASSERT_TRUE(becomes(id, JobStatus::Completed));
  Job j = job(id);
  EXPECT_EQ(j.progress, 100u);
  EXPECT_EQ(j.output_path, dir.path() / "out" / "clip.gif");
  EXPECT_TRUE(j.started_at && j.completed_at);
  EXPECT_EQ(peer().current_generation(id), 1u);
}

TEST_F(JobRunsTest, StartingARunningJobRestartsIt) {
  const std::string id = add("clip.swf");
  ASSERT_TRUE(manager->start_job(id));
  ASSERT_TRUE(writing());
  log::Capture capture;
  ASSERT_TRUE(manager->start_job(id));  // cancels the first run, waits for it, starts anew
  Job j = job(id);
  EXPECT_EQ(j.status, JobStatus::Running);
  EXPECT_FALSE(j.error);
  EXPECT_EQ(j.progress, 0u);
  EXPECT_EQ(peer().current_generation(id), 2u);
  EXPECT_EQ(capture.count(log::Level::Info, "[JobManager] Ignoring stale run result"), 0u);
  release_runs();
  ASSERT_TRUE(becomes(id, JobStatus::Completed));
}

// Two starts of one job at once: they take turns, the job ends with one live run whose result is
// applied, and nothing is left Running.
TEST_F(JobRunsTest, ConcurrentStartsOfOneJobLeaveExactlyOneRun) {
  const std::string id = add("clip.swf");
  auto first = std::async(std::launch::async, [&] { return manager->start_job(id); });
  auto second = std::async(std::launch::async, [&] { return manager->start_job(id); });
  const bool a = first.get().has_value(), b = second.get().has_value();
  EXPECT_TRUE(a || b);
  EXPECT_EQ(job(id).status, JobStatus::Running);
  EXPECT_EQ(peer().current_generation(id), static_cast<std::uint64_t>(a) + b);
  EXPECT_TRUE(test::eventually([&] { return peer().worker_count() == 1; }));
  release_runs();
  ASSERT_TRUE(becomes(id, JobStatus::Completed));
  EXPECT_TRUE(settled(id));
}

TEST_F(JobRunsLimitOneTest, TheLimitRefusesAStartWithoutChangingAnything) {
  const std::string a = add("a.swf");
  const std::string b = add("b.swf");
  ASSERT_TRUE(manager->start_job(a));
  EXPECT_EQ(manager->start_job(b).error().display(), "Job error: Max concurrent jobs (1) reached");
  EXPECT_EQ(manager->start_job(a).error().display(), "Job error: Max concurrent jobs (1) reached");
  EXPECT_EQ(peer().current_generation(b), 0u);
  EXPECT_EQ(job(b).status, JobStatus::Pending);
  EXPECT_EQ(manager->start_job("zzz").error().display(), "Job error: Job zzz not found");
}

// Regression: a movie gone since it was added (or replaced by a FIFO or /dev/zero) left its job
// Pending for good, nothing shown but a log line; a FIFO made the start hang, and a 3 GiB file was
// read whole. The start reads a regular file only, without waiting, and no more of it than its
// header declares; a file it refuses ends the job Failed with the cause, its generation untouched.
TEST_F(JobRunsTest, AMovieItsFileRefusesFailsTheJobWithTheCause) {
  namespace fs = std::filesystem;
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> replace;
    std::string error;  // empty: the start succeeds
  };
  const auto sparse = [](std::uint32_t declared) {
    return [declared](const fs::path& p) {
      std::vector<std::uint8_t> movie = test::blank_movie(4);
      for (int i = 0; i < 4; ++i) movie[4 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
      write_file(p, movie);
      fs::resize_file(p, 3ull << 30);  // 3 GiB on paper, nothing on disk
    };
  };
  const std::string not_regular = "SWF parse error: Failed to read file: not a regular file";
  const Row rows[] = {
      {"gone", [](const fs::path&) {}, "IO error: No such file or directory (os error 2)"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, not_regular},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, not_regular},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, not_regular},
      {"huge declared", sparse(0xF0000000u),
       "SWF parse error: Failed to decompress SWF: decompressed body of 4026531832 declared bytes exceeds the limit "
       "of 536870912 bytes"},
      {"huge file", sparse(static_cast<std::uint32_t>(test::blank_movie(4).size())), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = add(row.name + ".swf");
    const fs::path movie = dir.path() / (row.name + ".swf");
    fs::remove(movie);
    row.replace(movie);
    log::Capture capture;
    auto started = manager->start_job(id);
    if (row.error.empty()) {
      ASSERT_TRUE(started) << started.error().display();
      release_runs();
      EXPECT_TRUE(becomes(id, JobStatus::Completed));
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), row.error);
    const Job j = job(id);
    EXPECT_EQ(j.status, JobStatus::Failed);
    EXPECT_EQ(j.error, row.error);
    EXPECT_TRUE(j.started_at && j.completed_at);
    EXPECT_EQ(peer().current_generation(id), 0u);
    EXPECT_EQ(capture.count(log::Level::Warn,
                            fmt::format("[JobManager] Job {} ({}.swf) failed: {}", id, row.name, row.error)),
              1u);
  }
  // The file back in place: the job starts again.
  const std::string id = manager->get_jobs().front().job_id;
  fs::remove(dir.path() / "gone.swf");
  write_file(dir.path() / "gone.swf", test::blank_movie(4));
  ASSERT_TRUE(manager->start_job(id));
  EXPECT_TRUE(becomes(id, JobStatus::Completed));
}

// Convert All over a batch whose first movie is gone: that job fails with the cause and the batch
// goes on with the next one.
TEST_F(JobRunsLimitOneTest, ABatchGoesOnPastAJobWhoseMovieIsGone) {
  const std::string gone = add("gone.swf");
  const std::string kept = add("kept.swf");
  std::filesystem::remove(dir.path() / "gone.swf");
  release_runs();
  log::Capture capture;
  manager->start_all();
  ASSERT_TRUE(becomes(kept, JobStatus::Completed));
  EXPECT_EQ(job(gone).status, JobStatus::Failed);
  EXPECT_EQ(job(gone).error, "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(
      capture.count(log::Level::Error, "[JobManager] Failed to start job " + gone + " (continuing batch): IO error"),
      1u);
}

// Each start notes the folder its run writes into, for the start-up clean-up of a later program.
TEST_F(JobRunsTest, AStartNotesTheFolderItsRunWritesInto) {
  const auto record = dir.path() / "data" / "run_folders";
  manager->set_run_folders(std::make_shared<platform::RunFolders>(record));
  const std::string own = add("own.swf");
  ConvertSettings s;
  s.output_format = OutputFormat::PngSeq;
  s.output_dir = dir.path() / "elsewhere";
  ASSERT_TRUE(manager->update_job_settings(own, s));
  const std::string plain = add("plain.swf");
  release_runs();
  ASSERT_TRUE(manager->start_job(own));
  ASSERT_TRUE(manager->start_job(plain));
  EXPECT_TRUE(becomes(own, JobStatus::Completed));
  EXPECT_TRUE(becomes(plain, JobStatus::Completed));
  EXPECT_EQ(platform::recorded_run_folders(record),
            (std::vector<std::filesystem::path>{dir.path() / "elsewhere", dir.path() / "out"}));
}

TEST_F(JobRunsTest, CancelMarksTheJobCountsItsGenerationOnceAndDropsTheRunsResult) {
  const std::string running = add("run.swf");
  const std::string pending = add("wait.swf");
  ASSERT_TRUE(manager->start_job(running));
  ASSERT_TRUE(writing());
  log::Capture capture;
  ASSERT_TRUE(manager->cancel_job(running));
  ASSERT_TRUE(manager->cancel_job(running));  // no longer active: no second count
  EXPECT_EQ(peer().current_generation(running), 2u);
  ASSERT_TRUE(settled(running));
  Job j = job(running);
  EXPECT_EQ(j.status, JobStatus::Cancelled);
  EXPECT_EQ(j.error, "Cancelled by user");
  EXPECT_EQ(capture.count(log::Level::Info, "[JobManager] Ignoring stale run result for job " + running), 1u);

  ASSERT_TRUE(manager->cancel_job(pending));  // never started: no generation entry, still Pending
  EXPECT_EQ(peer().current_generation(pending), 0u);
  EXPECT_EQ(job(pending).status, JobStatus::Pending);
  EXPECT_EQ(manager->cancel_job("zzz").error().display(), "Job error: Job zzz not found");

  // A start right after the cancel waits for the cancelled run and proceeds.
  ASSERT_TRUE(manager->start_job(running));
  EXPECT_EQ(job(running).status, JobStatus::Running);
}

// Cancelling a job that has no run (or another job's) must leave every other encoder alone.
TEST_F(JobRunsTest, CancellingAPendingJobKillsNoEncoder) {
  const std::string pending = add("wait.swf");
  platform::Command sleeper{"sleep", {"30"}};
  auto child = platform::spawn(sleeper);
  ASSERT_TRUE(child);
  register_ffmpeg_pid(child->id());
  ASSERT_TRUE(manager->cancel_job(pending));
  EXPECT_EQ(registered_ffmpeg_pids(), std::vector<std::uint32_t>{child->id()});
  EXPECT_FALSE(child->try_wait().value_or(std::nullopt));  // still running
  kill_all_ffmpeg();
  (void)child->wait();
}

// A run that was replaced must not write its progress into its successor's record.
TEST_F(JobRunsTest, ProgressOfAReplacedRunIsDropped) {
  const std::string id = add("clip.swf");
  {
    auto list = peer().jobs()->lock();
    list->front().job.status = JobStatus::Running;
    list->front().run_generation = 2;
  }
  ProgressReporter{id, peer().jobs(), 1}.report(3, 4);
  EXPECT_EQ(job(id).current_frame, 0u);
  ProgressReporter{id, peer().jobs(), 2}.report(3, 4);
  EXPECT_EQ(job(id).current_frame, 3u);
}

TEST_F(JobRunsTest, PauseAndResumeFollowTheJobAndItsRunControl) {
  const std::string id = add("clip.swf");
  ASSERT_TRUE(manager->pause_job(id));  // Pending: stays
  EXPECT_EQ(job(id).status, JobStatus::Pending);
  ASSERT_TRUE(manager->start_job(id));
  ASSERT_TRUE(manager->pause_job(id));
  EXPECT_EQ(job(id).status, JobStatus::Paused);
  std::shared_ptr<RunControl> control = peer().jobs()->lock()->front().run_control;
  EXPECT_TRUE(control->pause.load());
  EXPECT_EQ(control->run_state(), RunState::Paused);
  ASSERT_TRUE(manager->resume_job(id));
  EXPECT_EQ(job(id).status, JobStatus::Running);
  EXPECT_FALSE(control->pause.load());
  EXPECT_EQ(manager->pause_job("zzz").error().display(), "Job error: Job zzz not found");
  EXPECT_EQ(manager->resume_job("zzz").error().display(), "Job error: Job zzz not found");
}

TEST_F(JobRunsLimitOneTest, StartJobsRunsTheIdsOneAtATimeAndPassesOverFailures) {
  const std::string a = add("a.swf");
  const std::string b = add("b.swf");
  release_runs();
  log::Capture capture;
  manager->start_jobs({a, "zzz", b});
  ASSERT_TRUE(becomes(b, JobStatus::Completed));
  EXPECT_EQ(job(a).status, JobStatus::Completed);
  EXPECT_EQ(capture.count(log::Level::Error,
                          "[JobManager] Failed to start job zzz (continuing batch): Job error: Job zzz not found"),
            1u);
  manager->start_jobs({});
}

TEST_F(JobRunsTest, StartAllResetsFinishedJobsAndClearFinishedRemovesThem) {
  const std::string done = add("done.swf");
  const std::string pending = add("pending.swf");
  release_runs();
  ASSERT_TRUE(manager->start_job(done));
  ASSERT_TRUE(becomes(done, JobStatus::Completed));
  ASSERT_TRUE(settled(done));
  manager->start_all();
  ASSERT_TRUE(becomes(pending, JobStatus::Completed));
  ASSERT_TRUE(becomes(done, JobStatus::Completed));
  EXPECT_EQ(peer().current_generation(done), 2u);
  ASSERT_TRUE(settled(done) && settled(pending));
  const std::string fresh = add("fresh.swf");
  manager->clear_finished();
  auto rows = manager->get_jobs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].job_id, fresh);
  log::Capture capture;
  manager->clear_all();
  EXPECT_TRUE(manager->get_jobs().empty());
  EXPECT_EQ(capture.count(log::Level::Info, "[JobManager] All jobs cleared, FFmpeg processes killed"), 1u);
}

// Regression: closing the program waited for a run's engine to finish a slow preparation (a seek
// through 20 000 frames of 10 000 depths, about 20 s). The shutdown's cancel reaches the engine,
// which stops before the timeline is compiled to its end; the run ends within the shutdown's
// grace and the job is Cancelled.
TEST_F(JobRunsTest, ShutdownStopsARunInsideASlowPreparation) {
  peer().set_run_services(RunServices{[](std::uint32_t w, std::uint32_t h) -> Result<std::unique_ptr<RenderEngine>> {
                                        return std::make_unique<SwfRenderEngine>(w, h, GpuRendererFactory{});
                                      },
                                      test::memory_sink_factory(std::make_shared<test::MemorySinkLog>())});
  const auto path = dir.path() / "long.swf";
  write_file(path, test::long_timeline_movie(10000, 20000));
  ConvertSettings s;
  s.output_format = OutputFormat::Gif;
  s.width = 64;
  s.height = 48;
  s.start_frame = 19990;
  const auto id = manager->add_job(path, s);
  ASSERT_TRUE(id) << id.error().display();
  log::Capture capture;
  ASSERT_TRUE(manager->start_job(*id));
  ASSERT_TRUE(test::eventually([&] { return !capture.find("[RenderEngine] SWF loaded:").empty(); }));
  manager->shutdown();
  EXPECT_EQ(peer().worker_count(), 0u);
  EXPECT_EQ(job(*id).status, JobStatus::Cancelled);
  EXPECT_TRUE(capture.find("[TimelineCompiler] Compiled").empty());
  EXPECT_TRUE(capture.find("still busy after the shutdown grace").empty());
}

}  // namespace
}  // namespace kestrel
