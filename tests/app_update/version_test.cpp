/*
 * Two tables fix how version text is read. The first feeds strings straight to parse_version and
 * compares the numbers; the second feeds whole installer file names to parse_installer_version,
 * which answers the version as text, or nothing when the name does not fit. SCOPED_TRACE puts the
 * row's input into a failure message, and later rows still run.
 */
#include "app_update/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrel::app_update {
namespace {

// Two parts are the least that parses, and a missing third reads as 0. Each number must fit 32
// bits, so 4294967295 is taken and 4294967296 gives nothing instead of wrapping to 0.
TEST(Version, ParseTable) {
  struct Row {
    std::string text;
    std::optional<Version> expected;
  } rows[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"1.2", Version{1, 2, 0}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"1.2.3.", Version{1, 2, 3}},  // a fourth part is not read, even an empty one
      {"+1.2.3", Version{1, 2, 3}},
      {"01.002.0", Version{1, 2, 0}},
      {"4294967295.0", Version{4294967295u, 0, 0}},
      {"4294967296.0", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"++1.2", std::nullopt},
      {"-1.2", std::nullopt},
      {"1..2", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_version(row.text), row.expected);
  }
}

// The whole name has to match, in either letter case.
TEST(Version, InstallerNameTable) {
  struct Row {
    std::string name;
    std::optional<std::string> version;
  } rows[] = {
      {"TarnwickSWFConverter_Setup_1.2.0.exe", "1.2.0"},
      {"TARNWICKSWFCONVERTER_SETUP_1.4.0.EXE", "1.4.0"},
      {"kestrel_setup_1.3.exe", "1.3"},
      {"Kestrel_Setup_+1.2.3.4.exe", "+1.2.3.4"},  // the text stays as written
      {"kestrel_setup_.exe", std::nullopt},
      {"kestrel_setup_1.exe", std::nullopt},
      {"kestrel_setup_1.2.3-beta.exe", std::nullopt},
      {"kestrel-setup_1.2.0.exe", std::nullopt},
      {"kestrel_setup_1.2.0.exe.zip", std::nullopt},
      {"old_kestrel_setup_1.2.0.exe", std::nullopt},
      // Version texts go on into an address and onto the page: only digits, dots and '+'.
      {"kestrel_setup_1.2.3.x.exe", std::nullopt},
      {"kestrel_setup_1.2.3.4<img src=x>.exe", std::nullopt},
      {"kestrel_setup_1.2.3.4/../../x.exe", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_installer_version(row.name), row.version);
  }
}

}  // namespace
}  // namespace kestrel::app_update
