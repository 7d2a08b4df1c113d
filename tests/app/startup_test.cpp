// Start-up of the real program, run as a child with every user folder in a temporary folder and
// no display: everything before the window happens, then the program stops because no window
// can be made (the window itself is tested under a virtual display in window_test.cpp).
#include "platform/process.h"
#include "support/env.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// A file of exactly `size` bytes (sparse, so the test stays small on disk).
void sized_file(const fs::path& p, std::uintmax_t size) {
  test::write_text(p, "");
  fs::resize_file(p, size);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What a run without a display ends with, once start-up is done.
constexpr int kNoWindowStatus = 101;
constexpr std::string_view kNoWindowLine = "error while running Tarnwick SWF Converter: cannot open display\n";

const std::regex kStartLine(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO kestrel_lib\] Tarnwick SWF Converter starting\.\.\.)");
// The program has no console: a stop for want of a display goes to the log too.
const std::regex kNoWindowLogLine(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR kestrel_lib\] error while running Tarnwick SWF Converter: cannot open display)");

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.user_in(home());
    test::write_text(home() / "cfg" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
  }
  fs::path home() const { return dir_.path(); }
  fs::path logs() const { return home() / "data" / "kestrel" / "logs"; }
  fs::path settings_file() const { return home() / "cfg" / "kestrel" / "kestrel.json"; }
  fs::path default_output() const { return home() / "Videos" / "TarnwickSWFConverter"; }

  platform::Output start() {
    auto out = platform::run({.program = KESTREL_PROGRAM,
                              .args = {},
                              .stdin_mode = platform::Stdio::Null,
                              .stdout_mode = platform::Stdio::Capture,
                              .stderr_mode = platform::Stdio::Capture},
                             std::chrono::seconds(60));
    if (!out) {
      ADD_FAILURE() << out.error().message();
      return platform::Output{platform::ExitStatus::from_wait_status(-1), "", "", false};
    }
    return std::move(*out);
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(Startup, StartingLineOpensTheLogAndRunsAppend) {
  auto first = start();
  EXPECT_EQ(first.status.code(), kNoWindowStatus);
  EXPECT_EQ(first.stderr_bytes, kNoWindowLine);
  auto lines = lines_of(test::read_text(logs() / "kestrel.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kStartLine)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], kNoWindowLogLine)) << lines[1];
  EXPECT_TRUE(fs::is_directory(default_output()));

  start();
  const std::string text = test::read_text(logs() / "kestrel.log");
  lines = lines_of(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[2], kStartLine)) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], kNoWindowLogLine)) << lines[3];
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find(" DEBUG "), std::string::npos);
}

TEST_F(Startup, FilesOverTenMebibytesAreRemovedAndFoldersLeftAlone) {
  sized_file(logs() / "kestrel.log", 10'485'761);
  sized_file(logs() / "old.txt", 10'485'761);
  sized_file(logs() / "limit.log", 10'485'760);
  sized_file(logs() / "sub" / "big.log", 20'000'000);
  auto out = start();
  EXPECT_EQ(out.status.code(), kNoWindowStatus);
  EXPECT_FALSE(fs::exists(logs() / "old.txt"));
  EXPECT_EQ(fs::file_size(logs() / "limit.log"), 10'485'760u);
  EXPECT_EQ(fs::file_size(logs() / "sub" / "big.log"), 20'000'000u);
  // The oversized log went; the run began a new one with its starting line.
  auto lines = lines_of(test::read_text(logs() / "kestrel.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kStartLine));
  EXPECT_TRUE(std::regex_match(lines[1], kNoWindowLogLine));
}

TEST_F(Startup, LogPathThatIsAFolderStopsBeforeTheSettingsAreRead) {
  fs::create_directories(logs() / "kestrel.log");
  // Reading these settings would rewrite the file (the old output folder name is migrated) and
  // create the output folder; neither may happen.
  const std::string old_settings =
      R"({"output_dir":")" + (home() / "TarnwickSWFConverter_Output").string() +
      R"(","default_format":"mp4","default_quality":80,"max_concurrent_jobs":1,"ffmpeg_path":null,"recent_files":[]})";
  test::write_text(settings_file(), old_settings);
  auto out = start();
  EXPECT_EQ(out.status.code(), 101);
  EXPECT_EQ(out.stderr_bytes, "Failed to create log file: Is a directory (os error 21)\n");
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_EQ(test::read_text(settings_file()), old_settings);
  EXPECT_FALSE(fs::exists(home() / "TarnwickSWFConverter"));
}

TEST_F(Startup, BadSettingsOrAnUncreatableOutputFolderStillStart) {
  test::write_text(settings_file(), "{ not json");
  auto corrupt = start();
  EXPECT_EQ(corrupt.status.code(), kNoWindowStatus);
  EXPECT_TRUE(fs::is_directory(default_output()));
  // The unreadable file is kept aside, where no save can overwrite it.
  EXPECT_EQ(test::read_text(settings_file().string() + ".bad"), "{ not json");

  test::write_text(home() / "file", "x");
  test::write_text(
      settings_file(),
      R"({"output_dir":")" + (home() / "file" / "out").string() +
          R"(","default_format":"mp4","default_quality":80,"max_concurrent_jobs":1,"ffmpeg_path":null,"recent_files":[]})");
  auto blocked = start();
  EXPECT_EQ(blocked.status.code(), kNoWindowStatus);
  EXPECT_EQ(blocked.stderr_bytes, kNoWindowLine);
  // Nothing but the starting and stopping lines of the two runs and the warning about the file
  // kept aside.
  auto lines = lines_of(test::read_text(logs() / "kestrel.log"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(lines[0], kStartLine)) << lines[0];
  EXPECT_NE(lines[1].find(" WARN kestrel_lib::model::app_settings] [Settings] "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(settings_file().string() + ".bad"), std::string::npos) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], kNoWindowLogLine)) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], kStartLine)) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], kNoWindowLogLine)) << lines[4];
}

// A user without user-dirs.dirs (a fresh server install): the output folder goes under the home
// folder, and nothing is made in the folder the program was started from.
TEST_F(Startup, WithoutUserDirsTheOutputFolderIsUnderHomeNotTheWorkingFolder) {
  fs::remove(home() / "cfg" / "user-dirs.dirs");
  const fs::path started_in = home() / "started-here";
  fs::create_directories(started_in);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(started_in);
  auto run = start();
  fs::current_path(old_cwd);
  EXPECT_EQ(run.status.code(), kNoWindowStatus);
  EXPECT_TRUE(fs::is_directory(home() / "TarnwickSWFConverter"));
  EXPECT_TRUE(fs::is_empty(started_in));
}

}  // namespace
}  // namespace kestrel
