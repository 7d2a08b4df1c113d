// Conversion runs end to end with the real FFmpeg on corpus movies, checked with ffprobe: every
// output kind, frame counts and sizes, the first picture of a range, and cancelling (also while
// FFmpeg is stopped) leaving no process and no temporary file behind.

#include "engine/pipeline/conversion_run.h"

#include "base/file_bytes.h"
#include "engine/image/image_codec.h"
#include "engine/media/process_registry.h"
#include "engine/pipeline/format_traits.h"
#include "engine/pipeline/render_thread.h"
#include "engine/render_engine/swf_render_engine.h"
#include "platform/process.h"
#include "support/ffprobe.h"
#include "support/frame_artifact.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include <chrono>
#include <future>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

RenderEngineFactory test_engine() { return default_render_engine_factory(); }

std::vector<std::uint8_t> corpus_movie(const char* relative) {
  auto bytes = read_file_bytes(test::corpus_dir() / "swf" / relative);
  EXPECT_TRUE(bytes) << relative;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool process_exists(std::uint32_t pid) { return std::filesystem::exists(fmt::format("/proc/{}", pid)); }

class ConversionFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override { app.output_dir = dir.path(); }

  Result<std::filesystem::path> run(const char* movie, const ConvertSettings& settings) {
    return run_conversion(control, corpus_movie(movie), "movie", settings, app, std::nullopt, job.reporter,
                          RunServices{test_engine(), default_frame_sink_factory()});
  }
  void expect_no_leftovers() {
    EXPECT_TRUE(test::files_starting_with(dir.path(), "_temp_audio_").empty());
    EXPECT_TRUE(registered_ffmpeg_pids().empty());
  }

  test::TempDir dir;
  AppSettings app;
  std::shared_ptr<RunControl> control = std::make_shared<RunControl>();
  test::ReportedJob job;
};

TEST_F(ConversionFfmpeg, VideoAndGifOutputsHaveTheRangesFramesAtTheSettledSize) {
  struct Row {
    const char* movie;
    OutputFormat format;
    std::optional<std::uint32_t> start, end;
    std::string codec, audio;
    std::uint32_t width, height;
    std::uint64_t frames;
  };
  const Row rows[] = {
      // car_smash carries an MP3 sound: the mp4 gets an audio stream.
      {"gnash/testsuite/samples/car_smash.swf", OutputFormat::Mp4, {}, 24, "h264", "aac", 800, 600, 24},
      {"shumway/examples/timeline/Simple.swf", OutputFormat::Mp4, 5, 25, "h264", "", 200, 200, 20},
      {"gnash/testsuite/samples/test_shape_tweening-2.swf", OutputFormat::Gif, {}, {}, "gif", "", 74, 74, 53},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.movie);
    control = std::make_shared<RunControl>();
    ConvertSettings s;
    s.output_format = row.format;
    s.start_frame = row.start;
    s.end_frame = row.end;
    auto out = run(row.movie, s);
    ASSERT_TRUE(out) << out.error().display();
    auto media = test::ffprobe(*out);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->video_codec, row.codec);
    EXPECT_EQ(media->audio_codec, row.audio);
    EXPECT_EQ(media->width, row.width);
    EXPECT_EQ(media->height, row.height);
    EXPECT_EQ(media->video_frames, row.frames);
    EXPECT_EQ(control->progress.load(), 100u);
    EXPECT_EQ(job.job().progress, 99u);
    expect_no_leftovers();
  }
}

TEST_F(ConversionFfmpeg, PngSequenceOfARangeBeginsWithTheStartFramesPicture) {
  ConvertSettings s;
  s.output_format = OutputFormat::PngSeq;
  s.start_frame = 10;
  s.end_frame = 13;
  auto out = run("shumway/examples/timeline/Simple.swf", s);
  ASSERT_TRUE(out) << out.error().display();
  for (const char* name : {"frame_000010.png", "frame_000011.png", "frame_000012.png"}) {
    EXPECT_TRUE(std::filesystem::exists(*out / name)) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*out), std::filesystem::directory_iterator()), 3);

  // The same engine, asked for frame 10 directly, draws exactly the first image.
  auto engine = test_engine()(200, 200);
  ASSERT_TRUE(engine);
  auto movie = corpus_movie("shumway/examples/timeline/Simple.swf");
  ASSERT_TRUE((*engine)->load_swf(movie));
  ASSERT_TRUE(seek_to_start(**engine, 10));
  auto expected = render_next(**engine, 10);
  ASSERT_TRUE(expected);
  auto png = read_file_bytes(*out / "frame_000010.png");
  ASSERT_TRUE(png);
  auto image = image::decode_image(*png, {});
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 200u);
  EXPECT_EQ(image->rgba, expected->rgba);
  test::save_frame_if_failed(*expected, "expected-frame-10");
}

TEST_F(ConversionFfmpeg, AudioOnlyOutputs) {
  struct Row {
    const char* movie;
    OutputFormat format;
    std::string codec;
  };
  const Row rows[] = {{"gnash/testsuite/samples/car_smash.swf", OutputFormat::Mp3, "mp3"},
                      {"shumway/examples/audio/sound2.swf", OutputFormat::Wav, "pcm_s16le"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.movie);
    control = std::make_shared<RunControl>();
    ConvertSettings s;
    s.output_format = row.format;
    auto out = run(row.movie, s);
    ASSERT_TRUE(out) << out.error().display();
    auto media = test::ffprobe(*out);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->audio_codec, row.codec);
    EXPECT_EQ(control->run_state(), RunState::Completed);
    EXPECT_EQ(job.job().progress, 99u);
    EXPECT_EQ(job.job().current_frame, 2u);
    expect_no_leftovers();
  }

  ConvertSettings silent;
  silent.output_format = OutputFormat::Wav;
  control = std::make_shared<RunControl>();
  auto failed = run("shumway/examples/timeline/Simple.swf", silent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Audio error: No audio track found or extraction failed: Audio error: No audio data found in SWF");
  expect_no_leftovers();
}

// Cancel mid-run, once with FFmpeg working and once with it stopped (SIGSTOP), so the worker is
// blocked writing into a full pipe: the run ends as cancelled, its FFmpeg is gone and reaped,
// and no temporary WAV is left.
TEST_F(ConversionFfmpeg, CancelMidRunLeavesNoProcessAndNoTemporaryFile) {
  for (const bool stop_ffmpeg : {false, true}) {
    SCOPED_TRACE(stop_ffmpeg ? "ffmpeg stopped" : "ffmpeg running");
    control = std::make_shared<RunControl>();
    job = test::ReportedJob();
    ConvertSettings s;
    s.output_format = OutputFormat::Mp4;
    s.width = 1280;
    s.height = 720;
    std::ofstream(dir.path() / "movie.mp4") << "the previous output";
    auto pending = std::async(std::launch::async, [&] { return run("gnash/testsuite/samples/car_smash.swf", s); });
    ASSERT_TRUE(test::eventually([&] { return job.job().current_frame >= 3; }, std::chrono::minutes(3)));
    auto pids = registered_ffmpeg_pids();
    ASSERT_EQ(pids.size(), 1u);
    const std::uint32_t pid = pids.front();
    if (stop_ffmpeg) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
      // The worker fills the pipe and blocks in its write.
      std::this_thread::sleep_for(300ms);
    }
    const auto t0 = std::chrono::steady_clock::now();
    control->request_cancel();
    ASSERT_EQ(pending.wait_for(120s), std::future_status::ready);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty(stop_ffmpeg ? "cancel_seconds_stopped" : "cancel_seconds_running", fmt::format("{:.3f}", secs));
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Job error: Cancelled by user");
    EXPECT_EQ(control->run_state(), RunState::Cancelled);
    EXPECT_FALSE(process_exists(pid));
    expect_no_leftovers();
    // PartialFilesStayUnderTheFinalName: what FFmpeg wrote went with its temporary name.
    EXPECT_EQ(file_text(dir.path() / "movie.mp4"), "the previous output");
    EXPECT_TRUE(test::files_starting_with(dir.path(), "_temp_output_").empty());
  }
}

// A tmpfs of a given size mounted for one test (the tests run as root), optionally read-only
// after `prepare` has put files into it.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, const std::string& size, bool read_only,
            const std::function<void(const std::filesystem::path&)>& prepare)
      : at_(at) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) {
      ADD_FAILURE() << "cannot mount a tmpfs at " << at_ << ": " << std::strerror(errno) << " (run as root)";
      return;
    }
    prepare(at_);
    if (read_only) {
      EXPECT_EQ(::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// ErrorsHideTheirCause, SoundDroppedAndJobCompleted, PartialFilesStayUnderTheFinalName: with the
// real FFmpeg on a full or read-only disk, the run fails with the system's own words, and the
// file already at the output path stays as it was, with no temporary file beside it.
TEST_F(ConversionFfmpeg, FullAndReadOnlyDisksFailWithTheirCauseAndKeepThePreviousOutput) {
  struct Row {
    const char* name;
    const char* movie;
    OutputFormat format;
    const char* size;  // of the disk holding the output folder
    int free_kib;      // left free on it
    bool read_only;
    const char* cause;
  };
  const char* kSmash = "gnash/testsuite/samples/car_smash.swf";  // with an MP3 sound
  const char* kTween = "gnash/testsuite/samples/test_shape_tweening-2.swf";
  const Row rows[] = {
      {"sound of an mp4 on a full disk", kSmash, OutputFormat::Mp4, "64k", 40, false, "No space left on device"},
      {"gif on a full disk", kTween, OutputFormat::Gif, "64k", 0, false, "No space left on device"},
      {"wav export on a full disk", kSmash, OutputFormat::Wav, "64k", 40, false, "No space left on device"},
      {"mp4 in a read-only folder", kSmash, OutputFormat::Mp4, "1024k", 0, true, "Read-only file system"},
      {"gif in a read-only folder", kTween, OutputFormat::Gif, "1024k", 0, true, "Read-only file system"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    control = std::make_shared<RunControl>();
    job = test::ReportedJob();
    const auto folder = dir.path() / "disk";
    const auto previous = folder / fmt::format("movie.{}", format_traits(row.format).extension);
    SmallDisk disk(folder, row.size, row.read_only, [&](const std::filesystem::path& at) {
      std::ofstream(at / previous.filename()) << "the previous output";
      if (!row.read_only) {  // the rest of the disk taken up
        std::ofstream fill(at / "filler", std::ios::binary);
        const std::uint64_t total = std::stoull(row.size) * 1024;
        fill << std::string(static_cast<std::size_t>(total - row.free_kib * 1024 - 4096), '\0');
      }
    });
    ASSERT_TRUE(disk.mounted());
    app.output_dir = folder;
    ConvertSettings s;
    s.output_format = row.format;
    s.width = 640;
    s.height = 480;
    auto out = run(row.movie, s);
    ASSERT_FALSE(out);
    RecordProperty(row.name, out.error().display());
    EXPECT_NE(out.error().display().find(row.cause), std::string::npos) << out.error().display();
    EXPECT_EQ(file_text(previous), "the previous output");
    EXPECT_TRUE(test::files_starting_with(folder, "_temp_").empty());
    EXPECT_TRUE(registered_ffmpeg_pids().empty());
  }
  app.output_dir = dir.path();
}

// ErrorsHideTheirCause, PartialFilesStayUnderTheFinalName: the encoding FFmpeg killed, or the
// output folder deleted, while frames go in. The run fails with how FFmpeg ended, and the
// previous output (when its folder is still there) is untouched.
TEST_F(ConversionFfmpeg, AKilledEncoderOrAVanishedFolderFailsWithTheCause) {
  struct Row {
    const char* name;
    bool remove_folder;  // else kill FFmpeg
    const char* cause;
  };
  const Row rows[] = {
      {"encoder killed", false, "FFmpeg exited with error (signal: 9 (SIGKILL))"},
      {"output folder deleted", true, "(No such file or directory (os error 2))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    control = std::make_shared<RunControl>();
    job = test::ReportedJob();
    app.output_dir = dir.path() / "out";
    std::filesystem::create_directories(app.output_dir);
    std::ofstream(app.output_dir / "movie.gif") << "the previous output";
    ConvertSettings s;
    s.output_format = OutputFormat::Gif;  // no sound step: FFmpeg starts at once
    s.width = 640;
    s.height = 480;
    auto pending = std::async(std::launch::async, [&] { return run("gnash/testsuite/samples/car_smash.swf", s); });
    ASSERT_TRUE(test::eventually([&] { return job.job().current_frame >= 3; }, std::chrono::minutes(3)));
    auto pids = registered_ffmpeg_pids();
    ASSERT_EQ(pids.size(), 1u);
    if (row.remove_folder) {
      std::filesystem::remove_all(app.output_dir);
    } else {
      ASSERT_EQ(::kill(static_cast<pid_t>(pids.front()), SIGKILL), 0);
    }
    ASSERT_EQ(pending.wait_for(120s), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out);
    RecordProperty(row.name, out.error().display());
    EXPECT_NE(out.error().display().find(row.cause), std::string::npos) << out.error().display();
    if (!row.remove_folder) {
      EXPECT_EQ(file_text(app.output_dir / "movie.gif"), "the previous output");
      EXPECT_TRUE(test::files_starting_with(app.output_dir, "_temp_").empty());
    }
    EXPECT_TRUE(registered_ffmpeg_pids().empty());
  }
  app.output_dir = dir.path();
}

}  // namespace
}  // namespace kestrel
