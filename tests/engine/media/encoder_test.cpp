#include "engine/media/encoder.h"

#include "base/log.h"
#include "engine/media/ffmpeg_failure.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/media/hardware_encoders.h"
#include "engine/media/process_registry.h"
#include "support/env.h"
#include "support/fake_ffmpeg.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>

namespace kestrel {
namespace {

using test::FakeFfmpeg;
using test::FakeReply;

// Frames above the largest pipe buffer the encoder may ask for (the system's maximum, 1 MiB by
// default), so writing one to a child that never reads blocks until the child is gone and then
// fails, instead of landing in the buffer.
constexpr std::uint32_t kBigSide = 1024;

std::vector<std::byte> frame(const EncoderConfig& c, std::byte fill = std::byte{0x80}) {
  return std::vector<std::byte>(std::size_t{c.width} * c.height * 4, fill);
}

AppSettings with_ffmpeg(const std::filesystem::path& path) {
  AppSettings settings;
  settings.ffmpeg_path = path;
  return settings;
}

void write_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// True when this process has no child at all, running or unreaped.
bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::string ffprobe(const std::filesystem::path& file, const std::string& entries) {
  auto out = platform::run(platform::Command{"ffprobe",
                                             {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                              entries, "-of", "csv=p=0", file.string()},
                                             platform::Stdio::Null,
                                             platform::Stdio::Capture,
                                             platform::Stdio::Capture});
  if (!out) return "ffprobe did not start: " + os_error_text(out.error());
  std::string text = out->stdout_bytes + out->stderr_bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class EncoderTest : public ::testing::Test {
 protected:
  EncoderConfig config(OutputFormat format, std::uint32_t w, std::uint32_t h, const char* name) {
    EncoderConfig c;
    c.format = format;
    c.width = w;
    c.height = h;
    c.input_fps = c.output_fps = 10;
    c.output_path = tmp.path() / name;
    return c;
  }
  void TearDown() override {
    EXPECT_TRUE(registered_ffmpeg_pids().empty());
    EXPECT_TRUE(no_children_left());
  }
  test::TempDir tmp;
};

TEST_F(EncoderTest, RealFfmpegEncodesMp4AndGif) {
  struct Case {
    OutputFormat format;
    const char* name;
    const char* codec;
  };
  for (const Case& row : {Case{OutputFormat::Mp4, "out.mp4", "h264"}, Case{OutputFormat::Gif, "out.gif", "gif"}}) {
    SCOPED_TRACE(row.name);
    auto cfg = config(row.format, 64, 48, row.name);
    {
      auto encoder = Encoder::create(cfg, with_ffmpeg("/usr/bin/ffmpeg"));
      ASSERT_TRUE(encoder) << encoder.error().display();
      ASSERT_TRUE(encoder->pid());
      EXPECT_EQ(registered_ffmpeg_pids(), std::vector<std::uint32_t>{*encoder->pid()});
      for (int i = 0; i < 5; ++i) {
        auto rgba = frame(cfg, std::byte(i * 40));
        ASSERT_TRUE(encoder->write_frame(rgba));
      }
      EXPECT_EQ(encoder->frames_written(), 5u);
      auto finished = encoder->finish();
      ASSERT_TRUE(finished) << finished.error().display();
      EXPECT_TRUE(registered_ffmpeg_pids().empty());
      EXPECT_TRUE(encoder->finish());  // a second finish does nothing
    }
    // Discarding a finished encoder keeps its output, however small (a tiny GIF).
    ASSERT_TRUE(std::filesystem::exists(cfg.output_path));
    EXPECT_EQ(ffprobe(cfg.output_path, "stream=codec_name,width,height,nb_read_frames"),
              fmt::format("{},64,48,5", row.codec));
  }
}

TEST_F(EncoderTest, StartFailures) {
  // A configured path that does not exist falls through to "ffmpeg" on PATH: make that absent.
  test::ScopedEnv env;
  env.unset(kSourceDirVariable);
  env.set("PATH", (tmp.path() / "empty").string());
  auto not_executable = tmp.path() / "plain-file";
  write_file(not_executable, 10);
  struct Case {
    std::filesystem::path ffmpeg;
    AppError error;
  };
  for (const Case& row :
       {Case{tmp.path() / "missing" / "ffmpeg", AppError::ffmpeg_not_found()},
        Case{not_executable, AppError::encoder("Failed to start FFmpeg: Permission denied (os error 13)")}}) {
    SCOPED_TRACE(row.ffmpeg.string());
    auto cfg = config(OutputFormat::Avi, 16, 16, "stub.avi");
    write_file(cfg.output_path, 100);  // a stub from an earlier attempt goes with the failure
    auto encoder = Encoder::create(cfg, with_ffmpeg(row.ffmpeg));
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error(), row.error);
    EXPECT_FALSE(std::filesystem::exists(cfg.output_path));
  }
}

TEST_F(EncoderTest, FrameOfWrongLengthIsRefusedAndNothingWritten) {
  FakeFfmpeg fake(tmp.path());
  fake.on("pipe:0", FakeReply{.read_stdin = true});
  auto cfg = config(OutputFormat::Avi, 16, 8, "out.avi");
  auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
  ASSERT_TRUE(encoder);
  auto rgba = frame(cfg);
  rgba.pop_back();
  auto written = encoder->write_frame(rgba);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), AppError::encoder("Frame size mismatch: expected 512 bytes, got 511 (16x8x4)"));
  EXPECT_EQ(encoder->frames_written(), 0u);
  EXPECT_EQ(encoder->finish(),
            Status(std::unexpected(AppError::encoder("FFmpeg completed without receiving video frames"))));
}

TEST_F(EncoderTest, FinishFailuresRemoveStubs) {
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += fmt::format("line {}\r\n\n", i);
  std::string last12;
  for (int i = 9; i <= 20; ++i) last12 += fmt::format("{}line {}", i > 9 ? "\n" : "", i);

  struct Case {
    const char* name;
    FakeReply encode;
    FakeReply validate;
    int frames;
    std::string error;
    bool output_stays;
    FakeReply count = {};  // the stream-copy count of the whole output
  };
  // Kept as laid out, a row per case or group, so that it reads as a table.
  // clang-format off
  const Case cases[] = {
      {"non-zero exit", {.stderr_text = lines, .exit_code = 3, .read_stdin = true, .output_bytes = 100}, {}, 2,
       "FFmpeg exited with error (exit code: 3): " + last12, false},
      {"no frames", {.read_stdin = true, .output_bytes = 100}, {}, 0,
       "FFmpeg completed without receiving video frames", false},
      {"empty output", {.read_stdin = true, .output_bytes = 0}, {}, 1, "FFmpeg produced an empty output: {}", false},
      {"validation fails", {.read_stdin = true, .output_bytes = 500}, {.stderr_text = "bad\n", .exit_code = 1}, 1,
       "Output video validation failed: bad", false},
      {"large output kept when validation fails", {.read_stdin = true, .output_bytes = 1024},
       {.stderr_text = "bad\n", .exit_code = 1}, 1, "Output video validation failed: bad", true},
      // ErrorsHideTheirCause: a killed check names the signal, a check that said nothing its status.
      {"validation killed", {.read_stdin = true, .output_bytes = 500}, {.kill_signal = 9}, 1,
       "Output video validation failed: signal: 9 (SIGKILL)", false},
      {"validation fails silently", {.read_stdin = true, .output_bytes = 500}, {.exit_code = 1}, 1,
       "Output video validation failed: exit code: 1", false},
      {"output vanished", {.read_stdin = true}, {}, 1,
       "FFmpeg produced an empty output: {} (No such file or directory (os error 2))", false},
      // FullDiskNearTheEnd: FFmpeg exits 0 after failing to write its trailer; its words are the
      // error, cause first, also when it exits with an error.
      {"trailer not written, exit 0",
       {.stderr_text = "Error writing trailer of out.avi: No space left on device\nError closing file out.avi: No "
                       "space left on device\n",
        .read_stdin = true,
        .output_bytes = 500},
       {}, 2,
       "No space left on device: FFmpeg could not write the output (Error writing trailer of out.avi: No space left "
       "on device)",
       false},
      {"packet not written, exit 1",
       {.stderr_text = "av_interleaved_write_frame(): No space left on device\n",
        .exit_code = 1,
        .read_stdin = true,
        .output_bytes = 500},
       {}, 2,
       "No space left on device: FFmpeg could not write the output (av_interleaved_write_frame(): No space left on "
       "device)",
       false},
      // A cut file that still decodes its first frame: the count through the whole file tells.
      {"cut output", {.read_stdin = true, .output_bytes = 500}, {}, 3, "Output is incomplete: 2 of 3 frames written",
       false, {.stdout_text = "frame=2\nprogress=end\n"}},
      {"count fails", {.read_stdin = true, .output_bytes = 500}, {}, 3, "Output check failed: invalid data", false,
       {.stderr_text = "invalid data\n", .exit_code = 1}},
  };
  // clang-format on
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    FakeFfmpeg fake(dir.path());
    fake.on("pipe:0", row.encode).on("-progress", row.count).on("-map 0:v:0", row.validate);
    auto cfg = config(OutputFormat::Avi, 16, 8, "out.avi");
    log::Capture logs;
    auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
    ASSERT_TRUE(encoder);
    for (int i = 0; i < row.frames; ++i) ASSERT_TRUE(encoder->write_frame(frame(cfg)));
    auto finished = encoder->finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), AppError::encoder(fmt::format(fmt::runtime(row.error), cfg.output_path.string())));
    EXPECT_EQ(std::filesystem::exists(cfg.output_path), row.output_stays);
    if (row.encode.exit_code == 3) {
      EXPECT_EQ(logs.count(log::Level::Error, "FFmpeg failed with status exit code: 3. Stderr:\nline 1\r\n"), 1u);
    }
    EXPECT_TRUE(encoder->finish());  // the child is gone: nothing more to do
  }
}

TEST_F(EncoderTest, AbortKillsFfmpegAndRemovesOnlyStubs) {
  FakeFfmpeg fake(tmp.path());
  fake.on("pipe:0", FakeReply{.sleep_secs = 60});
  for (std::size_t size : {std::size_t{1023}, std::size_t{1024}}) {
    SCOPED_TRACE(size);
    auto cfg = config(OutputFormat::Avi, 16, 8, "out.avi");
    write_file(cfg.output_path, size);
    auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
    ASSERT_TRUE(encoder);
    auto pid = *encoder->pid();
    encoder->abort();
    EXPECT_FALSE(encoder->pid());
    EXPECT_TRUE(registered_ffmpeg_pids().empty());
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // killed and reaped
    EXPECT_EQ(std::filesystem::exists(cfg.output_path), size >= kIncompleteOutputLimit);
    EXPECT_TRUE(encoder->finish());  // finish after abort does nothing
    std::filesystem::remove(cfg.output_path);
  }
}

TEST_F(EncoderTest, DiscardingARunningEncoderAborts) {
  FakeFfmpeg fake(tmp.path());
  fake.on("pipe:0", FakeReply{.sleep_secs = 60});
  auto cfg = config(OutputFormat::Avi, 16, 8, "out.avi");
  write_file(cfg.output_path, 10);
  {
    auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
    ASSERT_TRUE(encoder);
    Encoder moved = std::move(*encoder);  // the moved-from encoder owns nothing any more
  }
  EXPECT_FALSE(std::filesystem::exists(cfg.output_path));
}

TEST_F(EncoderTest, SoftwareEncoderWriteFailureIsReturnedWithoutRetry) {
  FakeFfmpeg fake(tmp.path());
  // Exits at once without reading, as FFmpeg does when it cannot open its output.
  fake.on("pipe:0", FakeReply{.stderr_text = "out.avi: Read-only file system\n", .exit_code = 1});
  auto cfg = config(OutputFormat::Avi, kBigSide, kBigSide, "out.avi");
  auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->encoder_name(), "mpeg4");
  auto written = encoder->write_frame(frame(cfg));
  ASSERT_FALSE(written);
  // ErrorsHideTheirCause, CauseFirst: the broken pipe waits for how FFmpeg ended, and its cause
  // leads.
  EXPECT_EQ(written.error(), AppError::encoder("Read-only file system: FFmpeg exited with error (exit code: 1): "
                                               "out.avi: Read-only file system"));
  EXPECT_EQ(fake.calls_with("pipe:0").size(), 1u);
  EXPECT_FALSE(encoder->force_software());
  encoder->abort();
}

// Regression (CauseFirst): a run on a full, read-only or refusing disk led with "Failed to write
// frame N to FFmpeg: Broken pipe" and named the disk only in a later line of FFmpeg's. The cause
// leads, whether the pipe broke (FFmpeg gave up without reading) or FFmpeg said so at the end,
// after other lines of its own.
TEST_F(EncoderTest, AFullReadOnlyOrRefusingDiskLeadsTheError) {
  const std::string noise = "[libx264 @ 0x5581] using cpu capabilities: MMX2 SSE2Fast\n[mp4 @ 0x5582] muxing\n";
  struct Row {
    const char* name;
    std::string stderr_text;  // "{out}" stands for the output path
    std::string error;
  };
  const Row rows[] = {
      {"full",
       noise + "av_interleaved_write_frame(): No space left on device\nError writing trailer of {out}: No "
               "space left on device\n",
       "No space left on device: FFmpeg could not write the output (av_interleaved_write_frame(): No space left on "
       "device)"},
      {"over quota", noise + "{out}: Disk quota exceeded\n",
       "Disk quota exceeded: FFmpeg exited with error (exit code: 1): " + noise + "{out}: Disk quota exceeded"},
      {"read-only", noise + "{out}: Read-only file system\n",
       "Read-only file system: FFmpeg exited with error (exit code: 1): " + noise + "{out}: Read-only file system"},
      {"access denied", noise + "{out}: Permission denied\n",
       "Permission denied: FFmpeg exited with error (exit code: 1): " + noise + "{out}: Permission denied"},
  };
  for (const Row& row : rows) {
    for (const bool pipe_breaks : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.name, pipe_breaks ? "the pipe breaks" : "at the end"));
      test::TempDir dir;
      // Frames too big for the pipe's buffer fail their write once FFmpeg has gone; small ones are
      // all read, and FFmpeg's failure shows at the end.
      auto cfg = pipe_breaks ? config(OutputFormat::Avi, kBigSide, kBigSide, "out.avi")
                             : config(OutputFormat::Avi, 16, 8, "out.avi");
      cfg.output_path = dir.path() / "out.avi";
      const auto with_out = [&](const std::string& text) {
        std::string t = text;
        for (std::size_t at; (at = t.find("{out}")) != std::string::npos;) t.replace(at, 5, cfg.output_path.string());
        return t;
      };
      FakeFfmpeg fake(dir.path());
      fake.on("pipe:0",
              FakeReply{.stderr_text = with_out(row.stderr_text), .exit_code = 1, .read_stdin = !pipe_breaks});
      auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
      ASSERT_TRUE(encoder);
      Status failed;
      for (int i = 0; i < 2 && failed; ++i) failed = encoder->write_frame(frame(cfg));
      EXPECT_EQ(!failed, pipe_breaks) << "which step notices";
      if (failed) failed = encoder->finish();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message(), with_out(row.error));
      encoder->abort();
    }
  }
}

// StalledChildCannotBeCancelled: the output check's FFmpeg stopped by SIGSTOP. An interrupt (the
// run's cancel) ends the finish, and so does the program's close (through the registry).
TEST_F(EncoderTest, AStoppedOutputCheckIsReachedByTheCancelAndByTheClose) {
  for (const char* check : {"-frames:v 1", "-progress"}) {
    for (const bool by_close : {false, true}) {
      SCOPED_TRACE(fmt::format("{} stopped, ended by {}", check, by_close ? "the close" : "the cancel"));
      test::TempDir dir;
      FakeFfmpeg fake(dir.path());
      fake.on("pipe:0", {.read_stdin = true, .output_bytes = 2000})
          .on(check, {.kill_signal = SIGSTOP})
          .on("-progress", {.stdout_text = "frame=1\n"});
      auto cfg = config(OutputFormat::Avi, 16, 8, "out.avi");
      auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
      ASSERT_TRUE(encoder);
      ASSERT_TRUE(encoder->write_frame(frame(cfg)));
      auto pending = std::async(std::launch::async, [&] { return encoder->finish(); });
      ASSERT_TRUE(
          test::eventually([&] { return !fake.calls_with(check).empty() && registered_ffmpeg_pids().size() == 1; }));
      EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it waits";
      if (by_close) {
        kill_all_ffmpeg();
      } else {
        encoder->interrupt();
      }
      ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      auto finished = pending.get();
      ASSERT_FALSE(finished);
      if (!by_close) {
        EXPECT_EQ(finished.error().display(), "Job error: Cancelled by user");
      }
      EXPECT_TRUE(registered_ffmpeg_pids().empty());
    }
  }
}

TEST(StderrTail, KeepsTheLastTwelveNonBlankLinesUpTo2000Characters) {
  std::string many;
  for (int i = 1; i <= 13; ++i) many += fmt::format("  l{} \r\n \t\n", i);
  std::string expected;
  for (int i = 2; i <= 13; ++i) expected += fmt::format("{}  l{} ", i > 2 ? "\n" : "", i);
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "\xc3\xa9";  // é: two bytes, one character
  struct Case {
    std::string in, out;
  };
  for (const Case& row : {Case{"", ""}, Case{"one", "one"}, Case{"a\r\nb\n\n", "a\nb"}, Case{many, expected},
                          Case{wide, wide.substr(0, 4000)}}) {
    SCOPED_TRACE(row.in.substr(0, 40));
    EXPECT_EQ(stderr_tail(row.in), row.out);
  }
}

// The vendor marks and detected capabilities are process-wide and settle once, so these
// checks run in a fresh process each (a death-test child); `check` answers "" or what failed.
template <class Check>
void expect_in_fresh_process(Check check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto failure = check();
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
        std::exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EncoderHardwareFallback, EarlyNvencFailureRestartsInSoftwareAndMarksTheVendor) {
  auto check = []() -> std::string {
    hardware_encoders().use_device_nodes({.nvidia = true, .render = true});
    test::TempDir tmp;
    FakeFfmpeg fake(tmp.path());
    fake.listing({"h264_nvenc"});
    fake.on("-preset p4", FakeReply{.stderr_text = "No NVENC capable devices found\n", .exit_code = 1});
    fake.on("libx264", FakeReply{.read_stdin = true, .output_bytes = 2048});
    fake.on("-progress", FakeReply{.stdout_text = "frame=1\nprogress=end\n"});
    EncoderConfig cfg;
    cfg.width = cfg.height = kBigSide;
    cfg.output_path = tmp.path() / "out.mp4";
    log::Capture logs;
    auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
    if (!encoder) return "create: " + encoder.error().display();
    if (encoder->encoder_name() != "h264_nvenc") return "chose " + encoder->encoder_name();
    if (auto w = encoder->write_frame(frame(cfg)); !w) return "write: " + w.error().display();
    if (encoder->encoder_name() != "libx264" || encoder->frames_written() != 1 || !encoder->force_software())
      return "no software restart";
    if (vendor_marks() != VendorMarks{.nvenc_broken = true}) return "nvenc not marked";
    if (logs.count(log::Level::Warn,
                   "[Encoder] Early pipe failure with h264_nvenc: Encoder error: Failed to write "
                   "frame 0 to FFmpeg: Broken pipe (os error 32)") != 1 ||
        logs.count(log::Level::Warn,
                   "[Encoder] h264_nvenc failed before the first frame; retrying with software encoding") != 1)
      return "warnings missing";
    if (auto f = encoder->finish(); !f) return "finish: " + f.error().display();
    if (fake.calls_with("libx264").size() != 1) return "libx264 not run once";
    // The next conversion in this process no longer tries the broken vendor.
    auto next = Encoder::create(cfg, with_ffmpeg(fake.path()));
    if (!next || next->encoder_name() != "libx264") return "second conversion did not choose libx264";
    next->abort();
    return "";
  };
  expect_in_fresh_process(check);
}

// A frame that fits in the pipe is accepted even by an FFmpeg that fails at start without reading
// it, so the failure shows at a later write. It is still a failure before the first frame,
// whatever the frame size: the software restart gets every frame from the first.
TEST(EncoderHardwareFallback, SmallFramesInThePipeOfAFailedStartGoToTheSoftwareRestart) {
  struct Size {
    std::uint32_t width, height;
  };
  for (Size size : {Size{8, 8}, Size{550, 400}}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.width, size.height));
    auto check = [size]() -> std::string {
      hardware_encoders().use_device_nodes({.nvidia = true, .render = true});
      test::TempDir tmp;
      FakeFfmpeg fake(tmp.path());
      fake.listing({"h264_nvenc"});
      // Alive long enough to let the first frames into its pipe, then fails without reading.
      fake.on("-preset p4",
              FakeReply{.stderr_text = "No NVENC capable devices found\n", .exit_code = 1, .sleep_secs = 1});
      fake.on("libx264", FakeReply{.read_stdin = true, .output_bytes = 2048});
      EncoderConfig cfg;
      cfg.width = size.width;
      cfg.height = size.height;
      cfg.output_path = tmp.path() / "out.mp4";
      auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
      if (!encoder) return "create: " + encoder.error().display();
      if (encoder->encoder_name() != "h264_nvenc") return "chose " + encoder->encoder_name();
      std::uint64_t sent = 0;
      while (sent < 100000 && (encoder->encoder_name() != "libx264" || sent < 3)) {
        if (auto w = encoder->write_frame(frame(cfg)); !w)
          return fmt::format("write {}: {}", sent, w.error().display());
        ++sent;
      }
      if (encoder->encoder_name() != "libx264" || encoder->frames_written() != sent)
        return fmt::format("{} of {} frames after the restart with {}", encoder->frames_written(), sent,
                           encoder->encoder_name());
      if (vendor_marks() != VendorMarks{.nvenc_broken = true}) return "nvenc not marked";
      // The output check counts what the software restart wrote: every frame sent.
      fake.on("-progress", FakeReply{.stdout_text = fmt::format("frame={}\nprogress=end\n", sent)});
      if (auto f = encoder->finish(); !f) return "finish: " + f.error().display();
      // The next conversion in this process no longer tries the broken vendor.
      auto next = Encoder::create(cfg, with_ffmpeg(fake.path()));
      if (!next || next->encoder_name() != "libx264") return "second conversion did not choose libx264";
      next->abort();
      return "";
    };
    expect_in_fresh_process(check);
  }
}

TEST(EncoderHardwareFallback, LateHardwareFailureIsReturnedAndMarksOnlyAtFinish) {
  auto check = []() -> std::string {
    hardware_encoders().use_device_nodes({.nvidia = true, .render = true});
    test::TempDir tmp;
    FakeFfmpeg fake(tmp.path());
    fake.listing({"h264_qsv"});
    // Takes the first (small) frame, then fails with later ones in its pipe.
    fake.on("-preset medium",
            FakeReply{.stderr_text = "qsv gave up\n", .exit_code = 1, .sleep_secs = 1, .read_bytes = 8 * 8 * 4});
    EncoderConfig cfg;
    cfg.width = cfg.height = 8;
    cfg.output_path = tmp.path() / "out.mp4";
    auto encoder = Encoder::create(cfg, with_ffmpeg(fake.path()));
    if (!encoder || encoder->encoder_name() != "h264_qsv") return "qsv not chosen";
    if (!encoder->write_frame(frame(cfg))) return "first write failed";
    Status written;
    for (int i = 0; i < 10000 && written; ++i) written = encoder->write_frame(frame(cfg));
    if (written || written.error().message().find("Failed to write frame ") != 0) return "no write failure";
    if (encoder->force_software() || vendor_marks() != VendorMarks{}) return "fell back or marked too early";
    auto f = encoder->finish();
    if (f || f.error().message() != "FFmpeg exited with error (exit code: 1): qsv gave up")
      return "finish did not fail as expected";
    if (vendor_marks() != VendorMarks{.qsv_broken = true}) return "qsv not marked at finish";
    return "";
  };
  expect_in_fresh_process(check);
}

}  // namespace
}  // namespace kestrel
