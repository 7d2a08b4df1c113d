/*
 * Checks the log through an in-memory Capture and through a file sink whose text is read back.
 * Level and sinks outlive a single call, so the file test ends by putting a console sink back.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace kestrel::log {
namespace {

TEST(Log, CaptureSeesLevelTargetAndMessage) {
  Capture capture;
  warn(targets::kDisplayList, "[parse_movie] {} tags", 3);
  debug(targets::kTessellator, "detail");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, targets::kDisplayList);
  EXPECT_EQ(records[0].message, "[parse_movie] 3 tags");
  EXPECT_EQ(capture.count(Level::Debug, "detail"), 1u);
  EXPECT_EQ(capture.count(Level::Info, "detail"), 0u);
}

TEST(Log, CaptureRestoresLevelAndStopsCollecting) {
  set_max_level(Level::Info);
  {
    Capture capture;
    // The Capture opens the log down to Trace while it lives. Its end must bring Info back, which
    // the two checks after the block test.
    EXPECT_TRUE(enabled(Level::Trace));
  }
  EXPECT_EQ(max_level(), Level::Info);
  EXPECT_FALSE(enabled(Level::Debug));
}

TEST(Log, FileLinesCarryDateLevelAndTarget) {
  auto path = std::filesystem::temp_directory_path() / "kestrel_log_test.log";
  std::filesystem::remove(path);
  ASSERT_TRUE(add_file_sink(path.string()));
  info(targets::kJobManager, "[JobManager] hello");
  // The file sink is dropped before the file is read back.
  clear_sinks();
  add_console_sink();
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO kestrel_lib::service::job_manager\] \[JobManager\] hello)")))
      << line;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kestrel::log
