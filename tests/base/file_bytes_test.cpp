#include "base/file_bytes.h"

#include "support/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <span>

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

// Regression: a watermark that was a FIFO blocked its run for good, one that linked to /dev/zero
// grew without end, and a 3 GiB file was read whole. Every outside file now goes through this
// reader: regular files only, judged on what was opened, and never more than the kind's limit.
TEST(ReadRegularFile, TakesRegularFilesUpToTheirLimitAndRefusesTheRestWithAClearText) {
  test::TempDir dir;
  const auto write = [&](const char* name, std::size_t size) {
    std::ofstream(dir.path() / name, std::ios::binary) << std::string(size, 'x');
    return dir.path() / name;
  };
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.png");
  std::filesystem::create_symlink(write("target", 10), dir.path() / "link");
  // Sparse: 3 GiB on paper, nothing on disk.
  const auto huge = dir.path() / "huge";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, 3ull << 30);

  struct Row {
    std::filesystem::path path;
    std::uint64_t limit;
    std::optional<std::size_t> size;  // none: refused with `text`
    std::string text;
  };
  const Row rows[] = {
      {write("small", 100), 100, 100, ""},
      {dir.path() / "link", 100, 10, ""},  // a link to a regular file is that file
      {write("empty", 0), 100, 0, ""},
      {write("over", 101), 100, std::nullopt, "file too large: 101 bytes, at most 100 bytes allowed"},
      {huge, 1ull << 30, std::nullopt, "file too large: 3221225472 bytes, at most 1073741824 bytes allowed"},
      {dir.path() / "fifo", 100, std::nullopt, "not a regular file"},
      {dir.path() / "zero.png", 1ull << 30, std::nullopt, "not a regular file"},
      {"/dev/zero", 1ull << 30, std::nullopt, "not a regular file"},
      {dir.path(), 100, std::nullopt, "not a regular file"},
      {dir.path() / "missing", 100, std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string());
    auto bytes = read_regular_file(row.path, row.limit);
    if (row.size) {
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(bytes->size(), *row.size);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().text(), row.text);
    }
  }
}

TEST(ReadRegularFile, APrefixReadTakesOnlyWhatItsReaderAsksForOfAHugeFile) {
  test::TempDir dir;
  const auto huge = dir.path() / "huge.swf";
  {
    std::ofstream out(huge, std::ios::binary);
    out << "FWS" << std::string(61, 'y');
  }
  std::filesystem::resize_file(huge, 3ull << 30);
  std::uint64_t seen_size = 0;
  auto read = read_regular_file_prefix(huge, 8, [&](std::span<const std::uint8_t> head, std::uint64_t size) {
    seen_size = size;
    EXPECT_EQ(std::string(head.begin(), head.begin() + 3), "FWS");
    return std::optional<std::uint64_t>(64);
  });
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(seen_size, 3ull << 30);
  EXPECT_EQ(read->bytes.size(), 64u);
}

}  // namespace
}  // namespace kestrel
