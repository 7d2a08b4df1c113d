/*
 * Runs hardware encoder detection against a fake FFmpeg whose replies are set by rules and whose
 * command lines are recorded, plus one run of the real program. A test sets the listing and the
 * probe replies first, then asks for the capabilities; detection reads the listing, runs a short
 * test encode for a listed encoder, and the test compares the resulting flags, the recorded calls
 * and the log. The result is stored at the first request, so replies and device nodes must be in
 * place before it. The store that build_ffmpeg_args and encoder_capabilities share lasts for the
 * whole process, which is why the tests at the end do their work in child processes.
 */
#include "engine/media/hardware_encoders.h"

#include "base/log.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_location.h"
#include "support/env.h"
#include "support/fake_ffmpeg.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrel {
namespace {

using test::FakeFfmpeg;
using test::FakeReply;

// A machine with every vendor's device nodes, so that every listed encoder is probed.
constexpr platform::DeviceNodes kEveryNode{.nvidia = true, .render = true};

// Start of each expected probe command, its arguments joined by single spaces as the fake records
// them. It ends in a space so that the encoder name can follow directly: for h264_qsv the whole
// line ends in "-c:v h264_qsv -f null -". The probe codes one black frame and throws the result
// away.
constexpr const char* kProbeHead =
    "-hide_banner -loglevel error -f lavfi -i color=c=black:s=256x256:d=0.04 -frames:v 1 -c:v ";

// The FFmpeg path as the encoder finds it: through the settings.
std::filesystem::path through_settings(const std::filesystem::path& configured) {
  AppSettings settings;
  settings.ffmpeg_path = configured;
  return resolve_ffmpeg_path(settings);
}

// Gives the argument after the first "-c:v", or an empty string when the option is absent, so a
// missing option fails the caller's comparison. The option must have a value after it, as the next
// element is read without a check.
std::string chosen_encoder(const ArgList& args) {
  auto it = std::find(args.begin(), args.end(), "-c:v");
  return it == args.end() ? "" : *(it + 1);
}

TEST(HardwareEncoders, FailedProbeDoesNotStopTheFamily) {
  test::TempDir tmp;
  FakeFfmpeg fake(tmp.path());
  // The "nvenc" rule matches the probes of both families, while the qsv and amf probes match no
  // rule and succeed. H.264 therefore ends on h264_qsv and HEVC on hevc_amf.
  fake.listing({"h264_nvenc", "h264_qsv", "hevc_nvenc", "hevc_amf"})
      .on("nvenc", FakeReply{.stderr_text = "\n  Cannot load libcuda.so.1  \n", .exit_code = 1});
  log::Capture logs;
  HardwareEncoders state(kProbeTimeLimit, kEveryNode);
  auto caps = state.capabilities(through_settings(fake.path()));
  EXPECT_EQ(caps, (EncoderCapabilities{.h264_qsv = true, .hevc_amf = true}));

  // The whole list is compared, so order counts: one listing, then the H.264 probes, then the HEVC
  // ones. Only the nvenc probes carry "-gpu 0".
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "-hide_banner -encoders",
                              std::string(kProbeHead) + "h264_nvenc -gpu 0 -f null -",
                              std::string(kProbeHead) + "h264_qsv -f null -",
                              std::string(kProbeHead) + "hevc_nvenc -gpu 0 -f null -",
                              std::string(kProbeHead) + "hevc_amf -f null -",
                          }));
  // The fake's error text begins with a line break and spaces; the log line must have them
  // stripped.
  EXPECT_EQ(logs.count(log::Level::Debug, "[Encoder] h264_nvenc probe failed: Cannot load libcuda.so.1"), 1u);
  EXPECT_EQ(logs.count(log::Level::Info, "[Encoder] Automatic H.264 encoder: h264_qsv"), 1u);
  for (const auto& r : logs.records()) EXPECT_EQ(r.target, log::targets::kEncoder);

  // Detection runs once: a later call, whatever path it names, gets the stored result.
  EXPECT_EQ(state.capabilities("/nonexistent/ffmpeg"), caps);
  // Still one listing and four probes: the second request started nothing.
  EXPECT_EQ(fake.calls().size(), 5u);
}

// Both listed names are software encoders, so there is nothing to probe and the automatic choice
// falls to libx264, even though this listing does not name it.
TEST(HardwareEncoders, ListingWithoutHardwareRunsNoProbe) {
  test::TempDir tmp;
  FakeFfmpeg fake(tmp.path());
  fake.listing({"libx265", "mpeg4"}).otherwise(FakeReply{.exit_code = 1});
  log::Capture logs;
  HardwareEncoders state(kProbeTimeLimit, kEveryNode);
  EXPECT_EQ(state.capabilities(through_settings(fake.path())), EncoderCapabilities{});
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"-hide_banner -encoders"});
  EXPECT_EQ(logs.count(log::Level::Info, "[Encoder] Automatic H.264 encoder: libx264"), 1u);
}

// A listing that fails to start is stored as "no hardware" just like a real answer, so the second
// request returns it without running the working executable.
TEST(HardwareEncoders, ListingThatCannotStartLeavesEverythingOffForGood) {
  test::TempDir tmp;
  FakeFfmpeg working(tmp.path());
  working.listing({"h264_nvenc"});
  log::Capture logs;
  HardwareEncoders state(kProbeTimeLimit, kEveryNode);
  // A configured folder is taken as it is, and cannot be started.
  auto folder = tmp.path() / "folder";
  std::filesystem::create_directories(folder);
  // If the resolver replaced the folder with another path, the next request would test something
  // else, so the test stops here.
  ASSERT_EQ(through_settings(folder), folder);
  EXPECT_EQ(state.capabilities(folder), EncoderCapabilities{});
  EXPECT_EQ(logs.count(log::Level::Info, "[Encoder] Automatic H.264 encoder: libx264"), 1u);
  // A later conversion with a working executable does not detect again.
  EXPECT_EQ(state.capabilities(working.path()), EncoderCapabilities{});
  EXPECT_TRUE(working.calls().empty());
}

TEST(HardwareEncoders, VendorsWithoutTheirDeviceNodeAreNotProbed) {
  struct Row {
    const char* name;
    platform::DeviceNodes nodes;
    std::vector<std::string> probed;
  };
  // AMF has no device node check and appears in every row. With only the NVIDIA node, for example,
  // the two qsv encoders drop out and four of the six listed names are probed.
  const Row rows[] = {
      {"no nodes: only AMF is tried", {}, {"h264_amf", "hevc_amf"}},
      {"NVIDIA node only", {.nvidia = true}, {"h264_nvenc", "h264_amf", "hevc_nvenc", "hevc_amf"}},
      {"render node only", {.render = true}, {"h264_qsv", "h264_amf", "hevc_qsv", "hevc_amf"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own fake and its own HardwareEncoders, or the recorded calls and the
    // stored result of the row before would carry over.
    test::TempDir tmp;
    FakeFfmpeg fake(tmp.path());
    // Every probe fails, so each family tries all of its listed encoders.
    fake.listing({"h264_nvenc", "h264_qsv", "h264_amf", "hevc_nvenc", "hevc_qsv", "hevc_amf"})
        .on("-c:v", FakeReply{.exit_code = 1});
    log::Capture logs;
    HardwareEncoders state(kProbeTimeLimit, row.nodes);
    EXPECT_EQ(state.capabilities(fake.path()), EncoderCapabilities{});
    std::vector<std::string> expected = {"-hide_banner -encoders"};
    for (const std::string& name : row.probed) {
      expected.push_back(std::string(kProbeHead) + name + (name.ends_with("nvenc") ? " -gpu 0" : "") + " -f null -");
    }
    EXPECT_EQ(fake.calls(), expected);
    // A skipped encoder is logged once, a probed one not at all. One check uses an H.264 name and
    // the other a HEVC name, so the skip is seen in both families.
    EXPECT_EQ(logs.count(log::Level::Debug, "[Encoder] h264_nvenc probe skipped: no NVIDIA device node"),
              row.nodes.nvidia ? 0u : 1u);
    EXPECT_EQ(logs.count(log::Level::Debug, "[Encoder] hevc_qsv probe skipped: no render node"),
              row.nodes.render ? 0u : 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "[Encoder] Automatic H.264 encoder: libx264"), 1u);
  }
}

// The program's own detection, as the first conversion of a process runs it: on this machine's
// device nodes, a vendor without its node gets no test encode.
TEST(HardwareEncoders, TheFirstConversionProbesOnlyVendorsWhoseDeviceNodesExist) {
  test::TempDir tmp;
  FakeFfmpeg fake(tmp.path());
  fake.listing({"h264_nvenc", "h264_qsv", "hevc_nvenc", "hevc_qsv"}).on("-c:v", FakeReply{.exit_code = 1});
  EncoderConfig config;
  config.width = 64;
  config.height = 48;
  config.output_fps = 10;
  config.output_path = tmp.path() / "out.mp4";
  // Called only for the detection it sets off; the arguments it returns are not used. Nothing in
  // this process may have asked for the capabilities before, or the stored result would answer and
  // the fake would see no calls.
  build_ffmpeg_args(config, through_settings(fake.path()), false);
  const platform::DeviceNodes nodes = platform::device_nodes();
  // All probes fail, so a vendor with its node is tried once for H.264 and once for HEVC, two
  // calls, and a vendor without it gets none.
  EXPECT_EQ(fake.calls_with("-c:v h264_nvenc").size() + fake.calls_with("-c:v hevc_nvenc").size(),
            nodes.nvidia ? 2u : 0u);
  EXPECT_EQ(fake.calls_with("-c:v h264_qsv").size() + fake.calls_with("-c:v hevc_qsv").size(), nodes.render ? 2u : 0u);
  EXPECT_EQ(fake.calls_with("-encoders").size(), 1u);
}

// A probe that cannot be started is logged as "probe error" with the system's message, unlike one
// that ran and failed, which is logged as "probe failed".
TEST(HardwareEncoders, ProbeStartErrorIsLogged) {
  log::Capture logs;
  EXPECT_FALSE(probe_encoder("/nonexistent/ffmpeg", "h264_qsv"));
  EXPECT_EQ(logs.count(log::Level::Debug, "[Encoder] h264_qsv probe error: No such file or directory (os error 2)"),
            1u);
}

// A probe that hangs counts as failed, and detection goes on to h264_qsv. The limit of 1000 ms
// appears in the log as 1 s.
TEST(HardwareEncoders, HungProbeIsStoppedAtTheTimeLimit) {
  test::TempDir tmp;
  FakeFfmpeg fake(tmp.path());
  fake.listing({"h264_nvenc", "h264_qsv"}).on("h264_nvenc", FakeReply{.sleep_secs = 300});
  log::Capture logs;
  HardwareEncoders state(std::chrono::milliseconds(1000), kEveryNode);
  EXPECT_EQ(state.capabilities(fake.path()), (EncoderCapabilities{.h264_qsv = true}));
  EXPECT_EQ(logs.count(log::Level::Debug, "[Encoder] h264_nvenc probe failed: no answer within 1 s, stopped"), 1u);
}

// The time limit covers the listing too. Its output names h264_nvenc, yet a listing that had to be
// stopped is not used, so no probe follows.
TEST(HardwareEncoders, HungListingCountsAsNoHardware) {
  test::TempDir tmp;
  FakeFfmpeg fake(tmp.path());
  fake.on("-encoders", FakeReply{.stdout_text = "h264_nvenc\n", .sleep_secs = 300});
  HardwareEncoders state(std::chrono::milliseconds(1000), kEveryNode);
  EXPECT_EQ(state.capabilities(fake.path()), EncoderCapabilities{});
  EXPECT_EQ(fake.calls().size(), 1u);
}

// The mark does not change what was detected: h264_nvenc stays true in the result, and only the
// automatic choice passes it over.
TEST(HardwareEncoders, BrokenVendorIsSkippedInTheLogLine) {
  test::TempDir tmp;
  FakeFfmpeg fake(tmp.path());
  fake.listing({"h264_nvenc"});
  log::Capture logs;
  auto caps = detect_hardware_encoders(fake.path(), VendorMarks{.nvenc_broken = true}, kEveryNode);
  EXPECT_TRUE(caps.h264_nvenc);
  EXPECT_EQ(logs.count(log::Level::Info, "[Encoder] Automatic H.264 encoder: libx264"), 1u);
}

// The last row holds two vendors' marks and shows that nvenc wins over qsv, wherever it stands in
// the name.
TEST(HardwareEncoders, VendorOfEncoderName) {
  struct Row {
    const char* name;
    std::optional<HardwareVendor> vendor;
  } rows[] = {{"h264_nvenc", HardwareVendor::Nvenc},
              {"hevc_qsv", HardwareVendor::Qsv},
              {"h264_amf", HardwareVendor::Amf},
              {"libx264", std::nullopt},
              {"", std::nullopt},
              {"qsv_nvenc", HardwareVendor::Nvenc}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vendor_of(row.name), row.vendor);
  }
}

// The process-wide state is checked in a fresh process each (a death-test child), since it
// can be set only once per process.
class ProcessWideHardware : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program anew for the child and runs only this test up to
  // its exit check, so the child inherits no detection result or marks from earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessWideHardware, DetectedOnceAndMarksSkipAVendor) {
  test::TempDir tmp;
  FakeFfmpeg fake(tmp.path());
  fake.listing({"h264_nvenc"});
  std::filesystem::create_directories(tmp.path() / "other");
  FakeFfmpeg other(tmp.path() / "other");  // a second executable that must never be asked
  EncoderConfig config;
  config.width = config.height = 64;
  config.output_path = "/o.mp4";
  // Runs only in the child. Failed expectations there would not reach the parent, so the steps are
  // chained into one bool that becomes the exit code.
  auto check = [&] {
    // Must come before the first request, which detects with the nodes set at that time and stores
    // the result.
    hardware_encoders().use_device_nodes(kEveryNode);
    bool ok = chosen_encoder(build_ffmpeg_args(config, fake.path(), false)) == "h264_nvenc";
    // The other executable has no listing, so a true answer can only come from the stored result.
    ok = ok && encoder_capabilities(other.path()).h264_nvenc;
    mark_vendor_broken(HardwareVendor::Nvenc);
    ok = ok && vendor_marks() == VendorMarks{.nvenc_broken = true};
    ok = ok && chosen_encoder(build_ffmpeg_args(config, fake.path(), false)) == "libx264";
    ok = ok && encoder_capabilities(fake.path()).h264_nvenc;  // stored result unchanged
    ok = ok && fake.calls_with("-encoders").size() == 1 && other.calls().empty();
    return ok;
  };
  EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessWideHardware, RealFfmpegWithoutGpuSettlesOnLibx264) {
  auto check = [] {
    test::ScopedEnv env;
    // With the variable unset and no configured path, the resolver gives the bare name "ffmpeg",
    // which is then looked up on PATH. The test needs a real FFmpeg there that lists at least two
    // hardware encoders, and a machine where none of them works.
    env.unset(kSourceDirVariable);
    log::Capture logs;
    auto ffmpeg = resolve_ffmpeg_path(AppSettings{}, std::nullopt);
    bool ok = ffmpeg == "ffmpeg";
    ok = ok && encoder_capabilities(ffmpeg) == EncoderCapabilities{};
    ok = ok && logs.count(log::Level::Info, "[Encoder] Automatic H.264 encoder: libx264") == 1;
    // The listing named hardware encoders; each was probed and refused, or passed over where
    // this machine lacks its vendor's device node.
    ok = ok && logs.count(log::Level::Debug, "probe failed") + logs.count(log::Level::Debug, "probe skipped") >= 2;
    return ok;
  };
  EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrel
