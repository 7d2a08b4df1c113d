// The conversion run with the fake render engine and the in-memory sink: frame order and range,
// progress, cancel (also while the sink is stalled), pause, failures and clean-up.

#include "engine/pipeline/conversion_run.h"

#include "base/log.h"
#include "base/out_of_memory.h"
#include "engine/media/encoder_args.h"
#include "engine/render_engine/swf_render_engine.h"
#include "model/wire_name.h"
#include "support/env.h"
#include "support/fake_ffmpeg.h"
#include "support/fake_render_engine.h"
#include "support/frame_artifact.h"
#include "support/long_timeline_movie.h"
#include "support/memory_frame_sink.h"
#include "support/paths.h"
#include "support/run_fixtures.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

class ConversionRun : public ::testing::Test {
 protected:
  void SetUp() override { app.output_dir = dir.path() / "out"; }

  RunServices services(test::FakeEngineOptions options = {}) {
    return RunServices{test::fake_engine_factory(engine_log, std::move(options)), test::memory_sink_factory(sink)};
  }
  Result<std::filesystem::path> run(std::vector<std::uint8_t> movie, const ConvertSettings& settings,
                                    const RunServices& with) {
    return run_conversion(control, std::move(movie), "clip", settings, app, std::nullopt, job.reporter, with);
  }
  std::future<Result<std::filesystem::path>> run_async(std::vector<std::uint8_t> movie, ConvertSettings settings,
                                                       RunServices with) {
    return std::async(std::launch::async, [this, movie = std::move(movie), settings, with]() mutable {
      return run(std::move(movie), settings, with);
    });
  }
  // Cancels a run started with run_async and expects it to end as cancelled.
  void cancel_and_expect_cancelled(std::future<Result<std::filesystem::path>>& pending) {
    control->request_cancel();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Job error: Cancelled by user");
    EXPECT_EQ(control->run_state(), RunState::Cancelled);
  }
  // FFmpeg for the sound step only (the frames go to the in-memory sink): the call that decodes
  // the sound of movie_with_ffmpeg_sound answers with `reply`.
  void sound_ffmpeg(const test::FakeReply& reply) {
    ffmpeg.reset();
    std::filesystem::remove_all(dir.path() / "bin");  // a fresh call log
    std::filesystem::create_directories(dir.path() / "bin");
    ffmpeg.emplace(dir.path() / "bin");
    ffmpeg->on("pcm_f32le", reply);
    app.ffmpeg_path = ffmpeg->path();
  }
  // A decode that answers no samples after `secs`.
  static test::FakeReply decodes(double secs = 0) {
    test::FakeReply reply;
    reply.sleep_secs = secs;
    return reply;
  }
  std::size_t extractions() const { return ffmpeg ? ffmpeg->calls_with("pcm_f32le").size() : 0; }
  static ConvertSettings mp4() {
    ConvertSettings s;
    s.output_format = OutputFormat::Mp4;
    return s;
  }
  static ConvertSettings gif() {
    ConvertSettings s;
    s.output_format = OutputFormat::Gif;  // no sound step
    return s;
  }

  test::TempDir dir;
  AppSettings app;
  std::shared_ptr<RunControl> control = std::make_shared<RunControl>();
  std::shared_ptr<test::FakeEngineLog> engine_log = std::make_shared<test::FakeEngineLog>();
  std::shared_ptr<test::MemorySinkLog> sink = std::make_shared<test::MemorySinkLog>();
  test::ReportedJob job;
  std::optional<test::FakeFfmpeg> ffmpeg;
};

TEST_F(ConversionRun, WritesTheRangeInOrderAtTheEncodeSizeAndEndsAt100OnlyOnSuccess) {
  ConvertSettings s = gif();
  s.start_frame = 3;
  s.end_frame = 9;
  s.width = 33;  // odd: cropped to 32 without a resize
  s.height = 20;
  auto out = run(test::blank_movie(12), s, services());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, app.output_dir / "clip.gif");
  EXPECT_TRUE(std::filesystem::exists(*out));

  EXPECT_EQ(sink->indices(), (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(sink->config);
  EXPECT_EQ(sink->config->width, 32u);
  EXPECT_EQ(sink->config->height, 20u);
  EXPECT_DOUBLE_EQ(sink->config->input_fps, 24.0);
  EXPECT_DOUBLE_EQ(*sink->config->duration_secs, 6 / 24.0);
  EXPECT_DOUBLE_EQ(sink->config->audio_start_secs, 3 / 24.0);
  EXPECT_TRUE(sink->finished);
  // The first picture is the start frame's, not frame 0's.
  const auto color = test::fake_frame_color(3);
  EXPECT_TRUE(std::equal(color.begin(), color.end(), sink->frames.front().rgba.begin()));
  EXPECT_EQ(sink->frames.front().rgba.size(), 32u * 20 * 4);

  EXPECT_EQ(control->run_state(), RunState::Completed);
  EXPECT_EQ(control->progress.load(), 100u);
  EXPECT_EQ(control->current_frame.load(), 8u);
  // The job's own record stops at 99: 100 is the job manager's to write.
  EXPECT_EQ(job.job().progress, 99u);
  EXPECT_EQ(job.job().current_frame, 6u);
}

// The start line names the codec the settings choose, else the one of the output format.
TEST_F(ConversionRun, TheStartLineNamesTheCodecOfTheSettingsOrTheFormat) {
  using F = OutputFormat;
  struct Row {
    OutputFormat format;
    std::optional<VideoCodec> codec;
    const char* named;
  };
  const Row rows[] = {
      {F::Mp4, {}, "H264"},
      {F::Avi, {}, "Xvid"},
      {F::AviAlpha, {}, "Xvid"},
      {F::Mov, {}, "ProRes"},
      {F::Mkv, {}, "VP9"},
      {F::Gif, {}, "H264"},
      {F::PngSeq, {}, "H264"},
      {F::Mkv, VideoCodec::Hevc, "HEVC"},
      {F::Avi, VideoCodec::H264, "H264"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", wire_name(row.format), row.codec ? wire_name(*row.codec) : "none"));
    ConvertSettings s;
    s.output_format = row.format;
    s.video_codec = row.codec;
    control = std::make_shared<RunControl>();
    log::Capture capture;
    auto out = run(test::blank_movie(2), s, services());
    ASSERT_TRUE(out) << out.error().display();
    const auto started = capture.find(log::Level::Info, "[Video Pipeline] Starting:");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].message.ends_with(fmt::format(", codec={}", row.named))) << started[0].message;
  }
}

TEST_F(ConversionRun, AStartBeyondTheEnginesFramesRendersFromItsLastFrame) {
  ConvertSettings s = gif();
  s.start_frame = 10;
  s.end_frame = 12;
  test::FakeEngineOptions engine;
  engine.total_frames = 5;
  auto out = run(test::blank_movie(20), s, services(engine));
  ASSERT_TRUE(out) << out.error().display();
  // The seek prepares frame 4, the loop prepares it once more, and nothing lies beyond it.
  EXPECT_EQ(engine_log->prepared_frames(), (std::vector<std::uint32_t>{4, 4}));
  EXPECT_EQ(sink->indices(), (std::vector<std::uint32_t>{10, 11}));
  const auto color = test::fake_frame_color(4);
  EXPECT_TRUE(std::equal(color.begin(), color.end(), sink->frames.back().rgba.begin()));
}

TEST_F(ConversionRun, OutputRateBoundsAndTheDefaultRate) {
  struct Row {
    std::optional<double> fps;
    std::uint8_t header_rate;
    bool ok;
    std::string_view shown;
  };
  const Row rows[] = {{1.0, 24, true, ""},     {240.0, 24, true, ""},     {240.5, 24, false, "240.5"},
                      {0.5, 24, false, "0.5"}, {300.0, 24, false, "300"}, {std::nullopt, 0, true, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("fps {} header {}", row.fps.value_or(-1), row.header_rate));
    control = std::make_shared<RunControl>();
    ConvertSettings s = gif();
    s.fps = row.fps;
    s.end_frame = 1;
    auto out = run(test::blank_movie(2, 64, 48, row.header_rate), s, services());
    if (row.ok) {
      ASSERT_TRUE(out) << out.error().display();
      if (!row.fps) {
        EXPECT_DOUBLE_EQ(sink->config->output_fps, 30.0);
      }
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), fmt::format("Encoder error: Invalid output FPS: {}", row.shown));
      EXPECT_EQ(control->run_state(), RunState::Running);  // a failed run leaves 1
    }
  }
}

TEST_F(ConversionRun, CancelBeforeTheStartEndsAtOnce) {
  control->request_cancel();
  auto out = run(test::blank_movie(5), gif(), services());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Job error: Cancelled by user");
  EXPECT_EQ(control->run_state(), RunState::Cancelled);
  EXPECT_EQ(engine_log->engines_made.load(), 0);
}

// A sink whose every write blocks (as a stopped FFmpeg does): the cancel reaches it through the
// run's own interrupt, the run ends as cancelled, the render thread is gone, the sink aborted.
TEST_F(ConversionRun, CancelWhileTheSinkIsStalledEndsTheRun) {
  sink->stall_writes = true;
  auto pending = run_async(test::blank_movie(200), gif(), services());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink->mutex);
    return sink->writing;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  control->request_cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("cancel_seconds", fmt::format("{:.3f}", secs));
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Job error: Cancelled by user");
  EXPECT_EQ(control->run_state(), RunState::Cancelled);
  EXPECT_TRUE(sink->aborted);
  EXPECT_FALSE(sink->finished);
  EXPECT_EQ(engine_log->engines_alive.load(), 0);
}

TEST_F(ConversionRun, PauseHoldsTheRenderThreadAndResumeGoesOn) {
  control->pause.exchange(true);
  control->set_state(RunState::Paused);
  auto pending = run_async(test::blank_movie(30), gif(), services());
  ASSERT_TRUE(eventually([&] { return engine_log->engines_made.load() == 1; }));
  // Several pause steps pass; no frame is rendered or written meanwhile.
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(engine_log->rendered_frames().empty());
  EXPECT_EQ(sink->frame_count(), 0u);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  control->pause.exchange(false);
  control->set_state(RunState::Running);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto out = pending.get();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(sink->frame_count(), 30u);
}

TEST_F(ConversionRun, CancelWhilePausedLeavesThePauseWait) {
  control->pause.exchange(true);
  auto pending = run_async(test::blank_movie(30), gif(), services());
  ASSERT_TRUE(eventually([&] { return engine_log->engines_made.load() == 1; }));
  control->request_cancel();
  EXPECT_FALSE(control->pause.load());
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Cancelled by user");
  EXPECT_EQ(control->run_state(), RunState::Cancelled);
}

TEST_F(ConversionRun, FailuresOfTheRenderThreadAreTheRunsFailure) {
  struct Row {
    std::string_view name;
    test::FakeEngineOptions engine;
    std::string error;
    std::string log_line;
  };
  test::FakeEngineOptions load, create, render, thrown;
  load.load_error = AppError::swf_parse("SWF parsing failed: broken tag");
  create.create_error = AppError::render("no renderer");
  render.fail_render_at = 2;
  thrown.throw_render_at = 1;
  const Row rows[] = {
      {"load", load, "SWF parse error: SWF parsing failed: broken tag",
       "Failed to load SWF in render thread: SWF parse error: SWF parsing failed: broken tag"},
      {"create", create, "Render error: no renderer", "Failed to create render engine: Render error: no renderer"},
      {"render", render, "Render error: fake render failure at frame 2",
       "Render thread failed: Render error: fake render failure at frame 2"},
      {"exception", thrown, "Render error: Render thread panicked", "Render thread panicked: fake engine exploded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    control = std::make_shared<RunControl>();
    sink = std::make_shared<test::MemorySinkLog>();
    log::Capture capture;
    auto out = run(test::blank_movie(6), gif(), services(row.engine));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), row.error);
    EXPECT_EQ(capture.count(log::Level::Error, row.log_line), 1u);
    EXPECT_TRUE(sink->aborted);
    EXPECT_FALSE(sink->finished);
    EXPECT_EQ(control->run_state(), RunState::Running);
    EXPECT_FALSE(std::filesystem::exists(app.output_dir / "clip.gif"));
  }
}

// The render thread starts before the sound is extracted and the sink made, so a failure of
// either leaves it running with a full queue: the run still ends with the failure, the thread
// joined, its engine gone, no temporary WAV and no output.
TEST_F(ConversionRun, AFailureBeforeTheFirstFrameStopsTheRunningRenderThreadAndLeavesNothing) {
  struct Row {
    std::string_view name;
    ConvertSettings settings;
    std::optional<AppError> sink_error;
    std::string error;
    std::size_t extractions;
  };
  ConvertSettings watermarked = mp4();
  watermarked.watermark = WatermarkConfig{};
  watermarked.watermark->image_path = dir.path() / "missing.png";
  const Row rows[] = {
      {"sink fails after the sound", mp4(), AppError::encoder("Failed to start FFmpeg: refused"),
       "Encoder error: Failed to start FFmpeg: refused", 1},
      {"sink fails, gif without sound", gif(), AppError::ffmpeg_not_found(), AppError::ffmpeg_not_found().display(), 0},
      {"watermark fails after the sound", watermarked, std::nullopt,
       "Pipeline error: Watermark image not found: " + watermarked.watermark->image_path.string(), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    control = std::make_shared<RunControl>();
    engine_log = std::make_shared<test::FakeEngineLog>();
    sink = std::make_shared<test::MemorySinkLog>();
    sink->create_error = row.sink_error;
    // The extraction takes a while, so the render thread has filled the queue and waits for room.
    sound_ffmpeg(decodes(0.3));
    auto out = run(test::movie_with_ffmpeg_sound(200), row.settings, services());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), row.error);
    EXPECT_EQ(extractions(), row.extractions);
    EXPECT_EQ(sink->sinks_made, 0);
    EXPECT_EQ(engine_log->engines_made.load(), 1);
    EXPECT_EQ(engine_log->engines_alive.load(), 0);
    EXPECT_TRUE(test::files_starting_with(app.output_dir, "_temp_audio_").empty());
    EXPECT_TRUE(test::files_starting_with(app.output_dir, "clip.").empty());
    EXPECT_EQ(control->run_state(), RunState::Running);
  }
}

// A cancel while FFmpeg decodes a sound of the track: the run ends as cancelled once the decode
// returns, without making a sink; the render thread, already running, is gone, and so is the WAV.
TEST_F(ConversionRun, CancelDuringTheSoundExtractionEndsTheRunWithoutAnEncoder) {
  sound_ffmpeg(decodes(0.5));
  auto pending = run_async(test::movie_with_ffmpeg_sound(200), mp4(), services());
  ASSERT_TRUE(eventually([&] { return extractions() == 1; }));
  cancel_and_expect_cancelled(pending);
  EXPECT_EQ(sink->sinks_made, 0);
  EXPECT_EQ(engine_log->engines_alive.load(), 0);
  EXPECT_TRUE(test::files_starting_with(app.output_dir, "_temp_audio_").empty());
  EXPECT_FALSE(std::filesystem::exists(app.output_dir / "clip.mp4"));
}

// With sound, the extracted WAV reaches the sink's configuration and is removed after the run.
TEST_F(ConversionRun, TheExtractedSoundGoesToTheSinkAndIsRemovedAfterwards) {
  ConvertSettings s = mp4();
  s.end_frame = 20;
  auto out = run(test::movie_with_sound(30), s, services());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(sink->indices().size(), 20u);
  ASSERT_TRUE(sink->config && sink->config->audio_path);
  EXPECT_TRUE(sink->config->audio_path->filename().string().starts_with("_temp_audio_"));
  EXPECT_FALSE(std::filesystem::exists(*sink->config->audio_path));
  EXPECT_EQ(control->run_state(), RunState::Completed);
}

// A small movie's sound is extracted while the engine loads it, so that the encoder starts before
// the load has ended: the load is held until the sink has been made.
TEST_F(ConversionRun, ASmallMoviesEncoderStartsWhileTheEngineLoads) {
  std::atomic<bool> started_during_load{false};
  test::FakeEngineOptions options;
  options.before_load = [&](const std::atomic<bool>*) {
    started_during_load = eventually(
        [&] {
          std::lock_guard lock(sink->mutex);
          return sink->sinks_made == 1;
        },
        20s);
  };
  ConvertSettings s = mp4();
  s.end_frame = 5;
  auto out = run(test::movie_with_sound(10), s, services(options));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(started_during_load.load());
  EXPECT_EQ(sink->indices().size(), 5u);
  ASSERT_TRUE(sink->config && sink->config->audio_path);
}

TEST_F(ConversionRun, AMovieThatIsNoSwfFailsWithTheProbesText) {
  auto out = run({'N', 'O', 'P', 'E', 0, 0, 0, 0, 0}, gif(), services());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "SWF parse error: Invalid SWF signature");
}

TEST_F(ConversionRun, AWriteFailureStopsTheRenderThreadAndRemovesTheOutput) {
  sink->fail_write_at = 2;
  std::filesystem::create_directories(app.output_dir);
  log::Capture capture;
  auto out = run(test::blank_movie(100), gif(), services());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Encoder error: Failed to write frame 2 to FFmpeg: fake");
  EXPECT_EQ(capture.count(log::Level::Error, "[Video Pipeline] Failed to write frame 2:"), 1u);
  EXPECT_EQ(capture.count(log::Level::Info, "Encoding: 2 frames written to FFmpeg (expected 100)"), 1u);
  EXPECT_TRUE(sink->aborted);
  EXPECT_EQ(engine_log->engines_alive.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(app.output_dir / "clip.gif"));
}

TEST_F(ConversionRun, AnExceptionInsideTheRunBecomesItsFailure) {
  struct Row {
    const char* name;
    std::function<void()> raise;
    std::string error, logged;
  };
  const std::string oom(kOutOfMemoryText);
  const Row rows[] = {
      {"standard", [] { throw std::runtime_error("sink factory blew up"); }, "Pipeline error: sink factory blew up",
       "[Video Pipeline] Conversion ended by an exception: sink factory blew up"},
      {"out of memory", [] { throw std::bad_alloc(); }, "Pipeline error: " + oom,
       "[Video Pipeline] Conversion failed: " + oom},
      {"no standard type", [] { throw 7; }, "Pipeline error: unknown exception",
       "[Video Pipeline] Conversion ended by an exception: unknown exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunServices with = services();
    with.make_sink = [&row](const EncoderConfig&, const AppSettings&) -> Result<std::unique_ptr<FrameSink>> {
      row.raise();
      return std::unexpected(AppError::other("not thrown"));
    };
    log::Capture capture;
    auto out = run(test::blank_movie(3), gif(), with);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), row.error);
    EXPECT_EQ(capture.count(log::Level::Error, row.logged), 1u);
  }
}

TEST_F(ConversionRun, AnEmptyRangeWritesNothingAndFailsAsTheSinkSays) {
  ConvertSettings s = gif();
  s.start_frame = 50;
  log::Capture capture;
  auto out = run(test::blank_movie(10), s, services());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Encoder error: FFmpeg completed without receiving video frames");
  EXPECT_EQ(capture.count(log::Level::Info, "Encoding: 0 frames written to FFmpeg (expected 0)"), 1u);
  EXPECT_EQ(capture.count(log::Level::Info, "Render thread finished: 0 frames sent, channel closed"), 1u);
}

TEST_F(ConversionRun, ImageSequenceRoadWritesNumberedFramesAndHonoursPause) {
  ConvertSettings s;
  s.output_format = OutputFormat::PngSeq;
  s.start_frame = 10;
  s.end_frame = 13;
  auto out = run(test::blank_movie(20), s, services());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, app.output_dir / "clip_png");
  EXPECT_EQ(sink->indices(), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(control->run_state(), RunState::Completed);
  EXPECT_EQ(control->progress.load(), 100u);
  EXPECT_EQ(job.job().progress, 99u);

  // Cancelling a paused sequence run ends it with "Cancelled by user".
  control = std::make_shared<RunControl>();
  control->pause.exchange(true);
  auto pending = run_async(test::blank_movie(20), s, services());
  ASSERT_TRUE(eventually([&] { return engine_log->engines_made.load() == 2; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(sink->frame_count(), 3u);  // nothing new while paused
  cancel_and_expect_cancelled(pending);
}

// PauseLetsTheRunGoOn: frames already queued when the run is paused stay in the queue; the
// worker writes only the frame it was in the middle of, and the job's progress stands still.
TEST_F(ConversionRun, PauseStopsQueuedFramesReachingTheSink) {
  {
    std::lock_guard lock(sink->mutex);
    sink->stall_writes = true;
  }
  auto pending = run_async(test::blank_movie(100), gif(), services());
  // The worker is inside its first write and the render thread has filled the queue behind it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sink->mutex);
    return sink->writing;
  }));
  ASSERT_TRUE(eventually([&] { return engine_log->rendered_frames().size() >= 10; }));
  control->pause.exchange(true);
  control->set_state(RunState::Paused);
  {
    std::lock_guard lock(sink->mutex);
    sink->stall_writes = false;
    sink->changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return sink->frame_count() == 1; }));
  const Job before = job.job();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sink->frame_count(), 1u);
  EXPECT_EQ(job.job().current_frame, before.current_frame);
  EXPECT_EQ(job.job().progress, before.progress);
  EXPECT_FALSE(sink->finished);

  control->pause.exchange(false);
  control->set_state(RunState::Running);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto out = pending.get();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(sink->frame_count(), 100u);
}

// SequenceExtraImageAfterCancelWhilePaused: a cancel also clears pause; the export must take it
// for the cancel it is, not for a resume that writes one more image.
TEST_F(ConversionRun, SequenceCancelledWhilePausedWritesNoFurtherImage) {
  ConvertSettings s;
  s.output_format = OutputFormat::PngSeq;
  control->pause.exchange(true);
  auto pending = run_async(test::blank_movie(20), s, services());
  ASSERT_TRUE(eventually([&] { return engine_log->engines_made.load() == 1; }));
  std::this_thread::sleep_for(150ms);
  cancel_and_expect_cancelled(pending);
  EXPECT_EQ(sink->frame_count(), 0u);
  EXPECT_TRUE(engine_log->rendered_frames().empty());
}

// GifRateAbove50PlaysTooSlowly: GIF delays are whole centiseconds of at least 2.
TEST_F(ConversionRun, GifOutputRateIsCappedAt50) {
  struct Row {
    OutputFormat format;
    double fps;
    double expected_output_fps;
  };
  const Row rows[] = {{OutputFormat::Gif, 60, 50},
                      {OutputFormat::Gif, 240, 50},
                      {OutputFormat::Gif, 50, 50},
                      {OutputFormat::Gif, 25, 25},
                      {OutputFormat::Mkv, 60, 60}};
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("format {} at {}", static_cast<int>(r.format), r.fps));
    control = std::make_shared<RunControl>();
    ConvertSettings s;
    s.output_format = r.format;
    s.fps = r.fps;
    auto out = run(test::blank_movie(3, 64, 48, 60), s, services());
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(sink->config);
    EXPECT_EQ(sink->config->output_fps, r.expected_output_fps);
    EXPECT_EQ(sink->config->input_fps, 60.0);  // frames still come at the movie's rate
  }
}

// No FFmpeg at the settings' path nor on PATH: every run that needs it says so with the one
// sentence, whatever step would have started it first.
TEST_F(ConversionRun, NoFfmpegAnywhereIsSaidOnceAndTheSame) {
  test::ScopedEnv env;
  std::filesystem::create_directories(dir.path() / "empty");
  env.set("PATH", (dir.path() / "empty").string());
  env.unset("KESTREL_SOURCE_DIR");
  app.ffmpeg_path = dir.path() / "no" / "ffmpeg";
  swf::SoundStreamHead mp3_head;
  mp3_head.stream_format = 2;  // MP3: only FFmpeg reads it
  mp3_head.stream_rate = mp3_head.playback_rate = 3;
  mp3_head.sample_count = 1152;
  const auto mp3_movie = test::SwfBuilder().add(mp3_head).show_frame().show_frame().fws();
  struct Row {
    const char* name;
    OutputFormat format;
    std::vector<std::uint8_t> movie;
  } rows[] = {
      {"video with compressed sound", OutputFormat::Mp4, {mp3_movie.begin(), mp3_movie.end()}},
      {"silent gif", OutputFormat::Gif, test::blank_movie(2)},
      {"mp3", OutputFormat::Mp3, test::movie_with_sound(2)},
      {"wav of compressed sound", OutputFormat::Wav, {mp3_movie.begin(), mp3_movie.end()}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    control = std::make_shared<RunControl>();
    ConvertSettings s;
    s.output_format = r.format;
    auto out = run(r.movie, s, services());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "FFmpeg not found. Please place ffmpeg in 3rd/ffmpeg/ directory.");
  }
}

// MPEG-2 carries eight rates only: a movie at another takes the nearest of them.
TEST_F(ConversionRun, MpegTakesTheNearestRateItCanCarry) {
  struct Row {
    double fps, expected;
  } rows[] = {{31, 30}, {30, 30}, {12, 24000.0 / 1001.0}, {29.97, 30000.0 / 1001.0}, {100, 60}, {40, 30}, {45, 50}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fps);
    control = std::make_shared<RunControl>();
    ConvertSettings s;
    s.output_format = OutputFormat::Mpeg;
    s.fps = r.fps;
    log::Capture logs;
    auto out = run(test::blank_movie(2, 64, 48, 30), s, services());
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(sink->config);
    EXPECT_EQ(sink->config->output_fps, r.expected);
    EXPECT_EQ(logs.count(log::Level::Info, fmt::format("[Video Pipeline] MPEG frame rate {} changed to {}, the nearest "
                                                       "rate MPEG-2 carries",
                                                       rate_text(r.fps), rate_text(r.expected))),
              r.fps == r.expected ? 0u : 1u);
  }
}

// The frames a job delivers: the fill colour where the movie's background would be, a transparent
// stage around what the movie draws when the job keeps alpha, and the movie's own background for
// a job with neither (or with a fill colour that does not parse).
TEST_F(ConversionRun, FillColourAndAlphaStandWhereTheMoviesBackgroundWouldBe) {
  // A blue stage of 40 x 30 pixels with an opaque red rectangle on its left half and a half-transparent
  // green one on the bottom right quarter.
  const auto movie = test::SwfBuilder()
                         .stage({0, 800, 0, 600})
                         .add(swf::SetBackgroundColor{.color = {0, 0, 255, 255}})
                         .add(test::rect_shape(1, {0, 400, 0, 600}, {255, 0, 0, 255}))
                         .add(test::place(1, 1))
                         .add(test::rect_shape(2, {600, 800, 300, 600}, {0, 255, 0, 128}))
                         .add(test::place(2, 2))
                         .show_frame()
                         .fws();
  struct Row {
    const char* name;
    OutputFormat format;
    bool alpha_channel;
    std::optional<std::string> fill;
    std::array<std::uint8_t, 4> background, red, green_over_background;
  } rows[] = {
      {"neither", OutputFormat::Mp4, false, std::nullopt, {0, 0, 255, 255}, {255, 0, 0, 255}, {0, 128, 127, 255}},
      {"fill colour", OutputFormat::Mp4, false, "#FFFF00", {255, 255, 0, 255}, {255, 0, 0, 255}, {127, 255, 0, 255}},
      {"fill that does not parse",
       OutputFormat::Mp4,
       false,
       "yellow",
       {0, 0, 255, 255},
       {255, 0, 0, 255},
       {0, 128, 127, 255}},
      {"avi_alpha", OutputFormat::AviAlpha, false, "#FFFF00", {0, 0, 0, 0}, {255, 0, 0, 255}, {0, 255, 0, 128}},
      {"alpha channel kept in a sequence",
       OutputFormat::PngSeq,
       true,
       std::nullopt,
       {0, 0, 0, 0},
       {255, 0, 0, 255},
       {0, 255, 0, 128}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    control = std::make_shared<RunControl>();
    sink = std::make_shared<test::MemorySinkLog>();
    ConvertSettings s;
    s.output_format = r.format;
    s.alpha_channel = r.alpha_channel;
    s.background_color = r.fill;
    auto out = run(std::vector<std::uint8_t>(movie.begin(), movie.end()), s,
                   RunServices{default_render_engine_factory(), test::memory_sink_factory(sink)});
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(sink->frames.size(), 1u);
    const auto& rgba = sink->frames[0].rgba;
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = rgba.data() + (std::size_t{y} * 40 + x) * 4;
      return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
    };
    auto near = [](std::array<std::uint8_t, 4> a, std::array<std::uint8_t, 4> b) {
      for (int k = 0; k < 4; ++k) {
        if (std::abs(a[k] - b[k]) > 2) return false;
      }
      return true;
    };
    auto text = [](std::array<std::uint8_t, 4> c) { return fmt::format("{},{},{},{}", c[0], c[1], c[2], c[3]); };
    EXPECT_PRED2(near, pixel(30, 5), r.background) << text(pixel(30, 5));
    EXPECT_PRED2(near, pixel(5, 5), r.red) << text(pixel(5, 5));
    EXPECT_PRED2(near, pixel(35, 25), r.green_over_background) << text(pixel(35, 25));
    if (HasFailure()) {
      RenderedFrame frame;
      frame.width = 40;
      frame.height = 30;
      frame.rgba = rgba;
      test::save_frame_if_failed(frame, r.name);
    }
  }
}

// SoundDroppedAndJobCompleted: a movie with sound either gets it, or the run fails with the cause
// when the extraction was stopped from outside the movie. A movie whose sound cannot be read
// goes on without it, as before.
TEST_F(ConversionRun, SoundExtractionFailuresOutsideTheMovieFailTheRun) {
  struct Row {
    std::string_view name;
    test::FakeReply reply;
    bool missing_temp_folder;
    std::optional<std::string> error_part;  // none: the run succeeds without sound
  };
  // A full output folder is a real file system's doing: conversion_ffmpeg_test fills one.
  const Row rows[] = {
      {"ffmpeg killed while it decodes", {.kill_signal = 9}, false, "signal: 9 (SIGKILL)"},
      {"temporary folder unusable", {}, true, "cannot write its packets: "},
      {"sound ffmpeg cannot read",
       {.stderr_text = "Invalid data found when processing input\n", .exit_code = 1},
       false,
       std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    control = std::make_shared<RunControl>();
    sink = std::make_shared<test::MemorySinkLog>();
    sound_ffmpeg(r.reply);
    std::optional<std::string> tmpdir;
    if (const char* t = std::getenv("TMPDIR")) tmpdir = t;
    if (r.missing_temp_folder) ::setenv("TMPDIR", (dir.path() / "no-such-folder").c_str(), 1);
    ConvertSettings s = mp4();
    auto out = run(test::movie_with_ffmpeg_sound(10), s, services());
    if (tmpdir) {
      ::setenv("TMPDIR", tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (r.error_part) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().display().find(*r.error_part), std::string::npos) << out.error().display();
      EXPECT_EQ(sink->frame_count(), 0u);
      EXPECT_FALSE(std::filesystem::exists(app.output_dir / "clip.mp4"));
    } else {
      ASSERT_TRUE(out) << out.error().display();
      ASSERT_TRUE(sink->config);
      EXPECT_FALSE(sink->config->audio_path);
    }
    EXPECT_TRUE(test::files_starting_with(app.output_dir, "_temp_audio_").empty());
  }
}

// PartialFilesStayUnderTheFinalName: the sink writes under a temporary name beside the output;
// only a finished run gives it a name, so a failed or cancelled run leaves the previous output as
// it was, and nothing temporary.
TEST_F(ConversionRun, ThePreviousOutputStaysAndIsNeverReplaced) {
  const auto final_path = app.output_dir / "clip.gif";
  auto previous = [&] {
    std::ifstream f(final_path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  std::filesystem::create_directories(app.output_dir);
  std::ofstream(final_path) << "previous";

  sink->fail_write_at = 2;
  EXPECT_FALSE(run(test::blank_movie(10), gif(), services()));
  EXPECT_EQ(previous(), "previous");
  ASSERT_TRUE(sink->config);
  EXPECT_TRUE(sink->config->output_path.filename().string().starts_with("_temp_output_"));
  EXPECT_EQ(sink->config->output_path.extension(), ".gif");
  EXPECT_EQ(sink->config->output_path.parent_path(), app.output_dir);

  sink = std::make_shared<test::MemorySinkLog>();
  sink->finish_error = AppError::encoder("Output video validation failed: fake");
  control = std::make_shared<RunControl>();
  EXPECT_FALSE(run(test::blank_movie(10), gif(), services()));
  EXPECT_EQ(previous(), "previous");

  sink = std::make_shared<test::MemorySinkLog>();
  control = std::make_shared<RunControl>();
  control->pause.exchange(true);
  auto pending = run_async(test::blank_movie(10), gif(), services());
  ASSERT_TRUE(eventually([&] { return engine_log->engines_alive.load() == 1; }));
  cancel_and_expect_cancelled(pending);
  EXPECT_EQ(previous(), "previous");

  sink = std::make_shared<test::MemorySinkLog>();
  control = std::make_shared<RunControl>();
  // OneFileForTwoJobs: a file this run did not write is not replaced even by a whole output;
  // the output takes the next free name, and that is the run's answer.
  auto out = run(test::blank_movie(10), gif(), services());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, app.output_dir / "clip_1.gif");
  EXPECT_EQ(previous(), "previous");
  std::ifstream made(*out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "10 frames\n");
  EXPECT_TRUE(test::files_starting_with(app.output_dir, "_temp_output_").empty());
}

// Regression: a cancel waited for the engine to finish a slow preparation (a seek to the end of
// 20 000 frames of 10 000 depths, about 20 s of compiling), and closing the program waited as
// long. The engine sees the run's cancel and stops; the run ends as cancelled on the video and
// the image-sequence road alike, before the timeline is compiled to its end, and leaves no output.
TEST_F(ConversionRun, CancelStopsTheEngineInsideASlowPreparation) {
  const std::vector<std::uint8_t> file = test::long_timeline_movie(10000, 20000);
  const RunServices real_engine{[](std::uint32_t w, std::uint32_t h) -> Result<std::unique_ptr<RenderEngine>> {
                                  return std::make_unique<SwfRenderEngine>(w, h, GpuRendererFactory{});
                                },
                                test::memory_sink_factory(sink)};
  for (const OutputFormat format : {OutputFormat::Gif, OutputFormat::PngSeq}) {
    SCOPED_TRACE(std::string(wire_name(format)));
    control = std::make_shared<RunControl>();
    ConvertSettings settings;
    settings.output_format = format;
    settings.width = 64;
    settings.height = 48;
    settings.start_frame = 19990;
    log::Capture capture;
    auto pending = run_async(file, settings, real_engine);
    ASSERT_TRUE(eventually([&] { return !capture.find("[RenderEngine] SWF loaded:").empty(); }));
    cancel_and_expect_cancelled(pending);
    EXPECT_TRUE(capture.find("[TimelineCompiler] Compiled").empty());
    EXPECT_EQ(sink->frame_count(), 0u);
    EXPECT_FALSE(sink->finished);
  }
  EXPECT_FALSE(std::filesystem::exists(app.output_dir / "clip.gif"));
}

}  // namespace
}  // namespace kestrel
