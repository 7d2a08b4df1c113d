// The output check of a finished video through the real FFmpeg: the output is named to it only
// once it is finished, so names that a list or a command line could misread (quotes, spaces, a
// leading dash, a line break) must reach it as the very file, whole or cut.

#include "engine/media/output_check.h"

#include "engine/media/encoder_args.h"
#include "engine/media/process_registry.h"
#include "support/paths.h"
#include "support/real_ffmpeg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrames = 24;

// A small H.264 MP4 of kFrames frames, its index before its media data as the encoder writes it.
void write_movie(const fs::path& file) {
  auto made = test::run_ffmpeg({"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc=size=64x48:rate=10", "-frames:v", std::to_string(kFrames), "-c:v", "libx264",
                                "-pix_fmt", "yuv420p", "-movflags", "+faststart", ffmpeg_path_arg(file)});
  ASSERT_TRUE(made.status.success()) << made.stderr_bytes;
}

// Both checks of `file`: whether its first frame decoded, and how many frames the count found.
std::pair<bool, std::uint64_t> checked(const fs::path& file) {
  VideoOutputCheck check("ffmpeg", file);
  auto decoded = check.decode_first_frame(nullptr);
  auto counted = check.count_frames(nullptr);
  EXPECT_TRUE(counted) << counted.error().display();
  return {decoded && decoded->status.success(), counted ? counted->frames : 0};
}

TEST(VideoOutputCheck, ReadsTheNamedFileWholeOrCut) {
  const char* names[] = {"plain.mp4", "it's a \"clip\".mp4", "-x #1 \\ 'q'.mp4", "line\nbreak.mp4", "cr\rname.mp4"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path file = dir.path() / name;
    ASSERT_NO_FATAL_FAILURE(write_movie(file));
    EXPECT_EQ(checked(file), std::pair(true, kFrames));
    // Cut short (a write that stopped): the first frame still decodes, the count falls short.
    fs::resize_file(file, fs::file_size(file) * 9 / 10);
    const auto [decodes, frames] = checked(file);
    EXPECT_TRUE(decodes);
    EXPECT_LT(frames, kFrames);
  }
}

TEST(VideoOutputCheck, AMissingOutputFailsBothChecksAndDroppingTheCheckEndsItsRuns) {
  test::TempDir dir;
  {
    VideoOutputCheck check("ffmpeg", dir.path() / "missing.mp4");
    auto decoded = check.decode_first_frame(nullptr);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->status.success());
    auto counted = check.count_frames(nullptr);
    ASSERT_FALSE(counted);
    EXPECT_TRUE(counted.error().display().find("Output check failed") != std::string::npos)
        << counted.error().display();
  }
  {
    // Started and never given the file (the encoder failed): the runs go with the check.
    VideoOutputCheck check("ffmpeg", dir.path() / "never.mp4");
    EXPECT_EQ(registered_ffmpeg_pids().size(), 2u);
  }
  EXPECT_TRUE(registered_ffmpeg_pids().empty());
}

}  // namespace
}  // namespace kestrel
