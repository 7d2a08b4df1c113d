// Removal of temporary files that a killed earlier run left: exactly this program's temporary
// names, and only while no other instance runs.

#include "engine/media/leftover_files.h"

#include "support/paths.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(LeftoverFiles, OnlyThisProgramsTemporaryNamesAreRemoved) {
  test::TempDir dir;
  const fs::path temp = dir.path() / "tmp";
  const fs::path out = dir.path() / "out";
  fs::create_directories(temp);
  fs::create_directories(out / "movie_png");
  struct Row {
    fs::path path;
    bool removed;
  };
  const std::string u = kUuid;
  const Row rows[] = {
      {temp / ("kestrel_audio_" + u + ".swf"), true},
      {temp / ("kestrel_audio_" + u + ".flv"), true},
      {temp / ("kestrel_stream_" + u + ".swf"), true},
      {temp / ("kestrel_audio_" + u + ".wav"), false},           // not a name the program makes there
      {temp / ("_temp_audio_" + u + ".wav"), false},             // only in an output folder
      {out / ("_temp_audio_" + u + ".wav"), true},
      {out / ("_temp_output_" + u + ".mp4"), true},
      {out / ("_temp_output_" + u + ".tiff"), true},
      {out / "movie_png" / ("_temp_output_" + u + ".png"), true},  // a half-written image
      {out / ("_temp_audio_" + u.substr(0, 35) + ".wav"), false},  // no UUID
      {out / ("_temp_audio_" + std::string(kUuid).replace(0, 1, "G") + ".wav"), false},
      {out / ("my_temp_output_" + u + ".mp4"), false},
      {out / "movie.mp4", false},
      {out / "movie_png" / "frame_000001.png", false},
  };
  for (const Row& r : rows) std::ofstream(r.path) << "x";
  EXPECT_EQ(remove_leftover_temp_files(temp, out), 7u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path.string());
    EXPECT_EQ(fs::exists(r.path), !r.removed);
  }
}

TEST(LeftoverFiles, AnotherRunningInstanceKeepsTheCleanUpAway) {
  test::TempDir dir;
  const fs::path lock_file = dir.path() / "instance.lock";
  InstanceLock first(lock_file);
  EXPECT_TRUE(first.alone());
  first.share();
  InstanceLock second(lock_file);
  EXPECT_FALSE(second.alone());  // the first instance still runs
}

}  // namespace
}  // namespace kestrel
