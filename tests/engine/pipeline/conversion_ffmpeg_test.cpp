// Conversion runs end to end with the real FFmpeg on corpus movies, checked with ffprobe: every
// output kind, frame counts and sizes, the first picture of a range, and cancelling (also while
// FFmpeg is stopped) leaving no process and no temporary file behind.

#include "base/file_bytes.h"
#include "base/log.h"
#include "engine/image/image_codec.h"
#include "engine/media/audio.h"
#include "engine/media/process_registry.h"
#include "engine/pipeline/conversion_run.h"
#include "engine/pipeline/render_thread.h"
#include "engine/pipeline/sound_track.h"
#include "engine/render_engine/swf_render_engine.h"
#include "model/format_traits.h"
#include "platform/process.h"
#include "support/corpus.h"
#include "support/ffprobe.h"
#include "support/frame_artifact.h"
#include "support/paths.h"
#include "support/real_ffmpeg.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

RenderEngineFactory test_engine() { return default_render_engine_factory(); }

std::vector<std::uint8_t> corpus_movie(const char* relative) {
  return test::corpus_file(std::filesystem::path("swf") / relative);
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
            "Audio error: No audio track found or extraction failed: No audio data found in SWF");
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
      {"mp3 export on a full disk", kSmash, OutputFormat::Mp3, "64k", 40, false, "No space left on device"},
      {"mp4 in a read-only folder", kSmash, OutputFormat::Mp4, "1024k", 0, true, "Read-only file system"},
      {"gif in a read-only folder", kTween, OutputFormat::Gif, "1024k", 0, true, "Read-only file system"},
      {"wav export in a read-only folder", kSmash, OutputFormat::Wav, "1024k", 0, true, "Read-only file system"},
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
    // The failure names the disk right after its kind ("Encoder error: ", "Audio error: ").
    EXPECT_LT(out.error().display().find(row.cause), 20u) << out.error().display();
    if (is_audio_only(row.format)) {  // the sound's own failure, naming the disk's folder
      EXPECT_EQ(out.error().kind(), AppError::Kind::Audio);
      EXPECT_NE(out.error().display().find(folder.string()), std::string::npos) << out.error().display();
      EXPECT_EQ(out.error().display().find("No audio track found"), std::string::npos) << out.error().display();
    }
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

std::uint64_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

std::uint64_t pages(std::uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// Everything in a folder, names only, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// FullDiskNearTheEnd: each output made once on a roomy disk, then again on a disk a little too
// small for it (the room its temporary sound needs given), so that it fills while FFmpeg writes
// the last part (FFmpeg 5.1 then logs "Error writing trailer of …" and still exits 0). Every such
// run fails with the system's words first and leaves nothing under the output's name and no
// temporary file; the sidecar, whose failure is a warning, leaves the video whole and no MP3.
TEST_F(ConversionFfmpeg, ADiskThatFillsNearTheEndFailsTheRunAndLeavesNoCutFile) {
  struct Row {
    const char* movie;
    OutputFormat format;
    bool sidecar;
  };
  const char* kSilent = "shumway/examples/timeline/Simple.swf";  // no sound
  const char* kSmash = "gnash/testsuite/samples/car_smash.swf";  // an MP3 sound
  const Row rows[] = {
      {kSilent, OutputFormat::Mkv, false}, {kSilent, OutputFormat::Gif, false}, {kSilent, OutputFormat::Flv, false},
      {kSilent, OutputFormat::Avi, false}, {kSilent, OutputFormat::Wmv, false}, {kSilent, OutputFormat::Mpeg, false},
      {kSilent, OutputFormat::Mp4, false}, {kSmash, OutputFormat::Mp3, false},  {kSmash, OutputFormat::Mp4, true},
  };
  // The sound a run keeps beside its output while it encodes.
  const auto roomy = dir.path() / "roomy";
  std::filesystem::create_directories(roomy);
  ASSERT_TRUE(extract_audio(corpus_movie(kSmash), roomy / "sound.wav", app));
  const std::uint64_t sound = pages(size_of(roomy / "sound.wav"));
  for (const Row& row : rows) {
    const std::string ext(format_traits(row.format).extension);
    SCOPED_TRACE(fmt::format("{} {}{}", row.movie, ext, row.sidecar ? " with sidecar" : ""));
    ConvertSettings s;
    s.output_format = row.format;
    s.export_audio_sidecar = row.sidecar;
    control = std::make_shared<RunControl>();
    app.output_dir = roomy;
    auto whole = run(row.movie, s);
    ASSERT_TRUE(whole) << whole.error().display();
    const std::uint64_t made = size_of(*whole);
    const auto mp3 = roomy / "movie.mp3";
    const std::uint64_t sidecar = row.sidecar ? size_of(mp3) : 0;
    std::filesystem::remove(*whole);
    if (row.sidecar) std::filesystem::remove(mp3);
    // Room for the sound, and for all but the last fifth of what is written last.
    const bool with_sound = row.movie == kSmash;
    const auto short_of = [](std::uint64_t bytes) { return bytes * 4 / 5 / 4096 * 4096; };
    const std::uint64_t room =
        (with_sound ? sound : 0) + (row.sidecar ? pages(made) + short_of(sidecar) : short_of(made));
    const auto folder = dir.path() / "disk";
    SmallDisk disk(folder, fmt::format("{}", std::max<std::uint64_t>(room, 4096)), false,
                   [](const std::filesystem::path&) {});
    ASSERT_TRUE(disk.mounted());
    app.output_dir = folder;
    control = std::make_shared<RunControl>();
    log::Capture logs;
    auto out = run(row.movie, s);
    if (row.sidecar) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"movie.mp4"});
      EXPECT_EQ(
          logs.count(log::Level::Warn, "[Audio Pipeline] Sidecar MP3 failed: Audio error: No space left on device"),
          1u);
      continue;
    }
    ASSERT_FALSE(out) << "a cut " << ext << " of " << size_of(*out) << " bytes (whole: " << made << ")";
    RecordProperty(ext, out.error().display());
    EXPECT_NE(out.error().display().find("No space left on device"), std::string::npos) << out.error().display();
    EXPECT_LT(out.error().display().find("No space left on device"), 20u)
        << "the cause first: " << out.error().display();
    if (row.format == OutputFormat::Mp3) {
      EXPECT_EQ(out.error().kind(), AppError::Kind::Audio);
      EXPECT_NE(out.error().display().find("in " + folder.string()), std::string::npos) << out.error().display();
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{}) << "nothing under the output's name, no temporary file";
    EXPECT_TRUE(registered_ffmpeg_pids().empty());
  }
  app.output_dir = dir.path();
}

// ErrorsHideTheirCause: a WAV export whose file goes to another disk than the run's temporary
// sound is copied there; that disk full says so (the standard library's copy said "Input/output
// error"), and nothing is left on it.
TEST_F(ConversionFfmpeg, AWavExportToAFullDiskSaysSo) {
  const auto folder = dir.path() / "disk";
  SmallDisk disk(folder, "64k", false, [](const std::filesystem::path&) {});
  ASSERT_TRUE(disk.mounted());
  ConvertSettings s;
  s.output_format = OutputFormat::Wav;
  auto out =
      run_conversion(control, corpus_movie("gnash/testsuite/samples/car_smash.swf"), "movie", s, app,
                     folder / "movie.wav", job.reporter, RunServices{test_engine(), default_frame_sink_factory()});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "Audio error: No space left on device (os error 28): failed to copy the WAV to " + folder.string());
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
  EXPECT_TRUE(test::files_starting_with(dir.path(), "_temp_").empty());
}

// CutSequenceLooksWhole: an image sequence is written into a temporary folder and takes its name
// only when every frame is there. A cancel midway or a full disk leaves no folder at all.
TEST_F(ConversionFfmpeg, ACancelledOrFailedImageSequenceLeavesNoFolder) {
  ConvertSettings s;
  s.output_format = OutputFormat::PngSeq;
  s.width = 400;
  s.height = 300;
  {
    SCOPED_TRACE("cancelled");
    auto pending = std::async(std::launch::async, [&] { return run("gnash/testsuite/samples/car_smash.swf", s); });
    ASSERT_TRUE(test::eventually([&] { return job.job().current_frame >= 5; }, std::chrono::minutes(3)));
    EXPECT_EQ(test::files_starting_with(dir.path(), "_temp_output_").size(), 1u) << "written under a temporary name";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "movie_png"));
    control->request_cancel();
    ASSERT_EQ(pending.wait_for(120s), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Job error: Cancelled by user");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("full disk");
    const auto folder = dir.path() / "disk";
    SmallDisk disk(folder, "256k", false, [](const std::filesystem::path&) {});
    ASSERT_TRUE(disk.mounted());
    app.output_dir = folder;
    control = std::make_shared<RunControl>();
    job = test::ReportedJob();
    auto out = run("gnash/testsuite/samples/car_smash.swf", s);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().display().find("No space left on device"), std::string::npos) << out.error().display();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
    app.output_dir = dir.path();
  }
  {
    SCOPED_TRACE("whole");
    control = std::make_shared<RunControl>();
    job = test::ReportedJob();
    s.end_frame = 3;
    std::filesystem::create_directory(dir.path() / "movie_png");  // a folder of that name is never written into
    auto out = run("gnash/testsuite/samples/car_smash.swf", s);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, dir.path() / "movie_png_1");
    EXPECT_EQ(names_in(*out), (std::vector<std::string>{"frame_000000.png", "frame_000001.png", "frame_000002.png"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "movie_png"));
  }
}

// OneFileForTwoJobs: another process (another instance of the program) writes the file this run
// was to have when the run is under way; the run's output takes the next free name and the file
// that was there is untouched.
TEST_F(ConversionFfmpeg, AnOutputNameTakenMeanwhileGivesTheNextFreeName) {
  ConvertSettings s;
  s.output_format = OutputFormat::Gif;
  s.end_frame = 4;
  const auto wanted = dir.path() / "movie.gif";
  auto other = platform::run(
      platform::Command{"/bin/sh", {"-c", "printf 'the other instance' > \"$1\"", "sh", wanted.string()}});
  ASSERT_TRUE(other && other->status.success());
  auto out = run_conversion(control, corpus_movie("shumway/examples/timeline/Simple.swf"), "movie", s, app, wanted,
                            job.reporter, RunServices{test_engine(), default_frame_sink_factory()});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, dir.path() / "movie_1.gif");
  EXPECT_EQ(file_text(wanted), "the other instance");
  auto media = test::ffprobe(*out);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->video_frames, 4u);
}

// FfmpegProtocolNames: a relative output folder whose name FFmpeg would read as a protocol
// ("rel:out", "pipe:1") is a folder: the files land in it.
TEST_F(ConversionFfmpeg, RelativeFoldersWithAColonAreFolders) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* folder : {"rel:out", "pipe:1", "file:x"}) {
    SCOPED_TRACE(folder);
    for (OutputFormat format : {OutputFormat::Gif, OutputFormat::Mp4}) {
      control = std::make_shared<RunControl>();
      app.output_dir = folder;
      ConvertSettings s;
      s.output_format = format;
      s.end_frame = 3;
      auto out = run("shumway/examples/timeline/Simple.swf", s);
      ASSERT_TRUE(out) << out.error().display();
      const auto expected = dir.path() / folder / fmt::format("movie.{}", format_traits(format).extension);
      EXPECT_TRUE(std::filesystem::is_regular_file(expected)) << expected;
      EXPECT_GT(size_of(expected), 0u);
    }
  }
  std::filesystem::current_path(before);
  app.output_dir = dir.path();
}

// A movie with an embedded H.263 stream (FFmpeg's own SWF writer), and an "ffmpeg" beside it that
// is the real one for everything but the stream decoder, which delivers `frames` frames and then
// is killed (SIGKILL) or stops itself (SIGSTOP) with its pipe open.
struct VideoMovie {
  std::vector<std::uint8_t> movie;
  std::filesystem::path ffmpeg;
};
VideoMovie video_movie(const std::filesystem::path& dir, int frames, const char* end_signal) {
  const auto swf = dir / "stream.swf";
  auto made = test::run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                                "-frames:v", "40", "-c:v", "flv", swf.string()});
  EXPECT_TRUE(made.status.success()) << made.stderr_bytes;
  VideoMovie v{read_file_bytes(swf).value_or(std::vector<std::uint8_t>{}), dir / "ffmpeg"};
  std::ofstream(v.ffmpeg) << "#!/bin/sh\n"
                          << "case \"$*\" in *\"-vcodec rawvideo\"*)\n"
                          << "  ffmpeg \"$@\" | head -c " << frames * 64 * 48 * 4 << "\n"
                          << "  kill -" << end_signal << " $$ ;;\n"
                          << "esac\nexec ffmpeg \"$@\"\n";
  std::filesystem::permissions(v.ffmpeg, std::filesystem::perms::owner_all);
  return v;
}

// DeadDecoderFreezesTheVideo, StalledChildCannotBeCancelled: the stream decoder killed at frame 15
// fails the run with that cause instead of repeating its last picture; stopped, it is reached by
// the run's cancel. Neither leaves an output, a temporary file or a process.
TEST_F(ConversionFfmpeg, AKilledOrStoppedStreamDecoderEndsTheRun) {
  for (const char* end_signal : {"KILL", "STOP"}) {
    SCOPED_TRACE(end_signal);
    const auto tools = dir.path() / fmt::format("tools-{}", end_signal);
    std::filesystem::create_directories(tools);
    VideoMovie v = video_movie(tools, 15, end_signal);
    ASSERT_FALSE(v.movie.empty());
    control = std::make_shared<RunControl>();
    job = test::ReportedJob();
    app.ffmpeg_path = v.ffmpeg;
    app.output_dir = dir.path() / fmt::format("out-{}", end_signal);
    ConvertSettings s;
    s.output_format = OutputFormat::Gif;
    auto pending = std::async(std::launch::async, [&] {
      return run_conversion(control, v.movie, "movie", s, app, std::nullopt, job.reporter,
                            RunServices{default_render_engine_factory(app), default_frame_sink_factory()});
    });
    if (std::string_view(end_signal) == "STOP") {
      ASSERT_TRUE(test::eventually([&] { return job.job().current_frame >= 10; }, std::chrono::minutes(2)));
      EXPECT_EQ(pending.wait_for(500ms), std::future_status::timeout) << "the run waits for the stopped decoder";
      control->request_cancel();
    }
    ASSERT_EQ(pending.wait_for(120s), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out) << "a GIF whose video froze at frame 15";
    if (std::string_view(end_signal) == "KILL") {
      EXPECT_TRUE(out.error().display().starts_with(
          "Render error: Video stream decoder ended early at frame 15: signal: 9 (SIGKILL)"))
          << out.error().display();
    } else {
      EXPECT_EQ(out.error().display(), "Job error: Cancelled by user");
    }
    EXPECT_EQ(names_in(app.output_dir), std::vector<std::string>{});
    EXPECT_TRUE(registered_ffmpeg_pids().empty());
  }
  app = AppSettings{};
  app.output_dir = dir.path();
}

// CancelWritesTheMp3: a cancel while FFmpeg encodes the MP3 (the audio-only export, the sidecar
// of a video) kills that FFmpeg and leaves no new file.
TEST_F(ConversionFfmpeg, ACancelDuringTheMp3EncodeLeavesNoFile) {
  const auto tools = dir.path() / "tools";
  std::filesystem::create_directories(tools);
  const auto ffmpeg = tools / "ffmpeg";
  // The real FFmpeg, but the MP3 encode hangs until it is killed.
  std::ofstream(ffmpeg) << "#!/bin/sh\ncase \"$*\" in *libmp3lame*) exec sleep 300 ;; esac\nexec ffmpeg \"$@\"\n";
  std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
  for (const bool sidecar : {false, true}) {
    SCOPED_TRACE(sidecar ? "sidecar" : "audio-only MP3");
    control = std::make_shared<RunControl>();
    job = test::ReportedJob();
    app.ffmpeg_path = ffmpeg;
    app.output_dir = dir.path() / (sidecar ? "sidecar" : "mp3");
    ConvertSettings s;
    s.output_format = sidecar ? OutputFormat::Mp4 : OutputFormat::Mp3;
    s.export_audio_sidecar = sidecar;
    s.end_frame = 12;
    auto pending = std::async(std::launch::async, [&] {
      return run_conversion(control, corpus_movie("gnash/testsuite/samples/car_smash.swf"), "movie", s, app,
                            std::nullopt, job.reporter,
                            RunServices{default_render_engine_factory(app), default_frame_sink_factory()});
    });
    // The MP3 encode has begun (its sleep is registered like every sound run).
    ASSERT_TRUE(test::eventually(
        [&] {
          for (auto pid : registered_ffmpeg_pids()) {
            std::ifstream cmd(fmt::format("/proc/{}/cmdline", pid));
            std::string text(std::istreambuf_iterator<char>(cmd), {});
            if (text.find("sleep") != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::minutes(2)));
    control->request_cancel();
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Job error: Cancelled by user");
    EXPECT_EQ(names_in(app.output_dir), std::vector<std::string>{});
    EXPECT_TRUE(registered_ffmpeg_pids().empty());
  }
  app = AppSettings{};
  app.output_dir = dir.path();
}

}  // namespace
}  // namespace kestrel
