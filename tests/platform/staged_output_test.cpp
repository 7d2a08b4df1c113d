#include "platform/staged_output.h"

#include "support/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace kestrel::platform {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// OneFileForTwoJobs: an output takes its name only when nothing is there, else the next free
// numbered one; what was at the name (another job's output, another instance's, the user's own
// file) is never replaced.
TEST(StagedOutput, CommitAsNewNeverReplacesAndTakesTheNextFreeName) {
  test::TempDir dir;
  const fs::path final_path = dir.path() / "movie.mp4";
  write(final_path, "another job's output");
  write(dir.path() / "movie_1.mp4", "the user's own file");
  for (const char* expected : {"movie_2.mp4", "movie_3.mp4"}) {
    SCOPED_TRACE(expected);
    StagedOutput staged(final_path);
    EXPECT_EQ(staged.temp_path().extension(), ".mp4");
    write(staged.temp_path(), expected);
    auto taken = staged.commit_as_new();
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, dir.path() / expected);
    EXPECT_EQ(staged.final_path(), *taken);
    EXPECT_EQ(text_of(*taken), expected);
  }
  EXPECT_EQ(text_of(final_path), "another job's output");
  EXPECT_EQ(text_of(dir.path() / "movie_1.mp4"), "the user's own file");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

TEST(StagedOutput, FoldersTakeTheirNameWholeOrAreRemovedWhole) {
  test::TempDir dir;
  const fs::path final_path = dir.path() / "movie_png";
  fs::create_directory(final_path);  // even an empty folder is not replaced
  {
    StagedOutput staged(final_path, StagedOutput::Kind::Folder);
    EXPECT_EQ(staged.temp_path().filename().string().rfind("_temp_output_", 0), 0u);
    EXPECT_FALSE(staged.temp_path().has_extension());
    fs::create_directory(staged.temp_path());
    write(staged.temp_path() / "frame_000000.png", "x");
    auto taken = staged.commit_as_new();
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, dir.path() / "movie_png_1");
    EXPECT_TRUE(fs::exists(*taken / "frame_000000.png"));
  }
  {
    // Given up (a cancel, a failure): the temporary folder goes with everything in it.
    StagedOutput staged(final_path, StagedOutput::Kind::Folder);
    fs::create_directory(staged.temp_path());
    write(staged.temp_path() / "frame_000000.png", "x");
  }
  EXPECT_TRUE(fs::is_empty(final_path));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(StagedOutput, ConcurrentCommitsOfOneNameGetANameEach) {
  test::TempDir dir;
  constexpr int kWriters = 8;
  std::vector<fs::path> taken(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      StagedOutput staged(dir.path() / "movie_png", StagedOutput::Kind::Folder);
      fs::create_directory(staged.temp_path());
      if (auto name = staged.commit_as_new()) taken[i] = *name;
    });
  }
  for (auto& t : threads) t.join();
  const std::set<fs::path> distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), std::size_t{kWriters});
  EXPECT_FALSE(distinct.contains(fs::path()));
}

TEST(StagedOutput, AFailedCommitRemovesTheTemporaryOutput) {
  test::TempDir dir;
  StagedOutput staged(dir.path() / "gone" / "movie.mp4");
  auto taken = staged.commit_as_new();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A temporary file the caller created under its own name is the staged output's from then on:
// committed it takes the final name, given up it goes.
TEST(StagedOutput, AnAdoptedTemporaryFileIsCommittedOrRemoved) {
  test::TempDir dir;
  const fs::path final_path = dir.path() / "movie.swf";
  {
    write(dir.path() / "given_up.part", "half");
    StagedOutput staged(final_path, OwnedPath(dir.path() / "given_up.part"));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  write(dir.path() / "kept.part", "whole");
  StagedOutput staged(final_path, OwnedPath(dir.path() / "kept.part"));
  ASSERT_TRUE(staged.commit());
  EXPECT_EQ(text_of(final_path), "whole");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kestrel::platform
