#include "base/file_bytes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/paths.h"

namespace kestrel {
namespace {

TEST(ReadFileBytes, ReadsWholeFileOrGivesThePlatformError) {
  test::TempDir dir;
  auto path = dir.path() / "data.bin";
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(path, std::ios::binary) << content;
  auto bytes = read_file_bytes(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);

  std::ofstream(dir.path() / "empty");
  auto empty = read_file_bytes(dir.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  EXPECT_EQ(read_file_bytes(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file_bytes(dir.path()).error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace kestrel
