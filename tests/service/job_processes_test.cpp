// The FFmpeg processes of the job manager's runs: clearing the job list ends the jobs' own and no
// one else's, and a run starts the FFmpeg its settings name, the stream decoder's too.
#include "engine/media/process_registry.h"
#include "platform/process.h"
#include "service/job_manager.h"
#include "support/fake_ffmpeg.h"
#include "support/paths.h"
#include "support/run_fixtures.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrel {
namespace {

platform::Child sleeper() {
  auto child = platform::spawn(
      platform::Command{"sleep", {"600"}, platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Null});
  EXPECT_TRUE(child);
  return std::move(*child);
}

std::shared_ptr<SettingsInForce> settings_with(const std::filesystem::path& output,
                                               std::optional<std::filesystem::path> ffmpeg = {}) {
  AppSettings app;
  app.output_dir = output;
  app.ffmpeg_path = std::move(ffmpeg);
  return std::make_shared<SettingsInForce>(std::in_place, app);
}

// The preview's sound preparation runs on the preview thread, whose registrations are the
// preview's; clearing the jobs (even an empty list) kills the jobs' FFmpeg only.
TEST(JobProcesses, ClearingTheJobListLeavesThePreviewsProcessesAlone) {
  test::TempDir dir;
  JobManager manager(settings_with(dir.path()));
  platform::Child job_run = sleeper();
  platform::Child preview_run = sleeper();
  register_ffmpeg_pid(job_run.id());
  {
    ProcessGroupScope preview(ProcessGroup::Preview);
    register_ffmpeg_pid(preview_run.id());
  }
  manager.clear_all();
  EXPECT_EQ(registered_ffmpeg_pids(), std::vector<std::uint32_t>{preview_run.id()});
  auto ended = job_run.wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->signal());
  EXPECT_TRUE(std::filesystem::exists(fmt::format("/proc/{}", preview_run.id())));
  // Closing the program still ends everything.
  kill_all_ffmpeg();
  auto preview_ended = preview_run.wait();
  ASSERT_TRUE(preview_ended);
  EXPECT_TRUE(preview_ended->signal());
  EXPECT_TRUE(registered_ffmpeg_pids().empty());
  manager.shutdown();
}

// A movie with an H.263 stream, which FFmpeg decodes: a run of it starts the FFmpeg at the
// settings' path for the stream as well, not the one on PATH.
TEST(JobProcesses, TheStreamDecoderOfARunIsTheConfiguredFfmpeg) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  test::FakeFfmpeg fake(dir.path() / "bin");
  auto movie = test::SwfBuilder()
                   .stage({0, 640, 0, 480})
                   .add(swf::DefineVideoStream{.id = 7, .num_frames = 2, .width = 32, .height = 24, .codec_id = 2})
                   .add(test::place(7, 1))
                   .add(swf::VideoFrame{.stream_id = 7, .frame_num = 0, .data = {0, 0, 0x84, 0, 0}})
                   .show_frame()
                   .add(swf::VideoFrame{.stream_id = 7, .frame_num = 1, .data = {0, 0, 0x84, 0, 0}})
                   .show_frame()
                   .fws();
  const auto path = dir.path() / "video.swf";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(movie.data()), static_cast<std::streamsize>(movie.size()));
  JobManager manager(settings_with(dir.path() / "out", fake.path()));
  ConvertSettings s;
  s.output_format = OutputFormat::PngSeq;  // written without FFmpeg: only the stream needs it
  auto id = manager.add_job(path, s);
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_TRUE(manager.start_job(*id));
  ASSERT_TRUE(test::eventually([&] {
    auto job = manager.get_job(*id);
    return job && (job->status == JobStatus::Completed || job->status == JobStatus::Failed);
  }));
  EXPECT_FALSE(fake.calls_with("rawvideo").empty());
  manager.shutdown();
}

}  // namespace
}  // namespace kestrel
