/*
 * A log file must be appended to, and hold each line as soon as the logging call returns. The test
 * starts from a file with an older line, logs at three levels and matches the whole content.
 */
#include "base/log.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace kestrel::log {
namespace {

namespace fs = std::filesystem;

TEST(LogFile, EveryLineIsInTheFileWhenTheCallReturns) {
  test::TempDir dir;
  const fs::path path = dir.path() / "kestrel.log";
  { std::ofstream(path) << "older line\n"; }
  ASSERT_FALSE(install_log_file(path));
  set_max_level(Level::Info);
  warn(targets::kCommands, "first");
  debug(targets::kCommands, "dropped");
  error(targets::kRoot, "two\nlines");
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Read while the file sink is still installed, so that removing it cannot be what writes the
  // lines out.
  const std::string text = read();
  clear_sinks();
  add_console_sink();
  const std::regex expected(
      "older line\n"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d WARN kestrel_lib::commands\] first)"
      "\n"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR kestrel_lib\] two)"
      "\nlines\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  EXPECT_EQ(install_log_file(dir.path()), std::errc::is_a_directory);
}

}  // namespace
}  // namespace kestrel::log
