/*
 * Checks which FFmpeg path resolve_ffmpeg_path picks from the settings, the program folder and the
 * environment variable named by kSourceDirVariable. The first test lays out one folder tree and
 * runs a table of inputs over it, comparing paths without starting anything. The second changes
 * the working folder and starts the resolved name, so it also shows which file really runs. Both
 * touch process-wide state, the environment and the working folder, through scoped objects.
 */
#include "engine/media/ffmpeg_location.h"

#include "platform/process.h"
#include "support/env.h"
#include "support/fake_ffmpeg.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Leaves an empty file without setting execute permission; the rows below still expect such files
// to be chosen, so resolution must not depend on that permission.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

// Changes the working folder for one test.
class ScopedCwd {
 public:
  // previous_ is initialised before the body changes folder, so it holds the folder to go back to.
  explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(FfmpegLocation, CandidatesInOrder) {
  test::TempDir tmp;
  const fs::path program = tmp.path() / "bin";
  const fs::path bare_program = tmp.path() / "bare";
  const fs::path source = tmp.path() / "src";
  const fs::path configured = tmp.path() / "configured" / "my-ffmpeg";
  touch(program / "3rd" / "ffmpeg" / "ffmpeg");
  fs::create_directories(bare_program);
  touch(source / "3rd" / "ffmpeg" / "ffmpeg");
  touch(configured);
  // A source folder whose name is not valid UTF-8 holds a copy that must never be chosen.
  const std::string bad_source = (tmp.path() / "src-\xff\xfe").string();
  touch(fs::path(bad_source) / "3rd" / "ffmpeg" / "ffmpeg");

  struct Row {
    const char* name;
    std::optional<fs::path> ffmpeg_path;
    std::optional<fs::path> program_dir;
    std::optional<std::string> source_dir;
    // A bare "ffmpeg" means no candidate matched and the name is left to the PATH search.
    fs::path expected;
  } rows[] = {
      {"configured file wins", configured, program, source.string(), configured},
      {"missing configured path passed over", tmp.path() / "nope", program, source.string(),
       program / "3rd" / "ffmpeg" / "ffmpeg"},
      {"configured folder returned as it is", tmp.path(), program, std::nullopt, tmp.path()},
      {"development folder", std::nullopt, bare_program, source.string(), source / "3rd" / "ffmpeg" / "ffmpeg"},
      {"program folder unknown", std::nullopt, std::nullopt, source.string(), source / "3rd" / "ffmpeg" / "ffmpeg"},
      {"development value not UTF-8 ignored", std::nullopt, bare_program, bad_source, "ffmpeg"},
      {"nothing found: PATH search", std::nullopt, bare_program, std::nullopt, "ffmpeg"},
      {"development folder without a copy", std::nullopt, std::nullopt, bare_program.string(), "ffmpeg"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedEnv env;
    if (row.source_dir) {
      env.set(kSourceDirVariable, *row.source_dir);
    } else {
      // A value inherited from the shell that runs the tests would add a candidate and could
      // change the result.
      env.unset(kSourceDirVariable);
    }
    AppSettings settings;
    settings.ffmpeg_path = row.ffmpeg_path;
    EXPECT_EQ(resolve_ffmpeg_path(settings, row.program_dir), row.expected);
  }
}

TEST(FfmpegLocation, RelativeNameIsStartedFromTheWorkingFolderNotFromPath) {
  test::TempDir tmp;
  test::FakeFfmpeg fake(tmp.path());
  fs::create_directories(tmp.path() / "sub");
  fs::copy_file(fake.path(), tmp.path() / "sub" / "ffmpeg");
  // Declared after tmp, so it is destroyed first and the process leaves the folder before tmp
  // goes.
  ScopedCwd cwd(tmp.path());
  test::ScopedEnv env;
  env.unset(kSourceDirVariable);

  AppSettings settings;
  settings.ffmpeg_path = "ffmpeg";
  auto resolved = resolve_ffmpeg_path(settings, std::nullopt);
  // Without a slash the name would be searched for on PATH; the "./" prefix ties it to the working
  // folder.
  EXPECT_EQ(resolved, fs::path("./ffmpeg"));
  // The resolved name runs the copy here, even though an ffmpeg is on PATH.
  auto out = platform::run(platform::Command{resolved.string(), {"-version"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"-version"});

  // This name already contains a slash, so it is expected back unchanged.
  settings.ffmpeg_path = "sub/ffmpeg";
  EXPECT_EQ(resolve_ffmpeg_path(settings, std::nullopt), fs::path("sub/ffmpeg"));
}

}  // namespace
}  // namespace kestrel
