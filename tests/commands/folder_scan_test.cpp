#include "commands/folder_scan.h"

#include "support/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "FWS";
}

std::vector<std::string> names_below(const fs::path& root, std::vector<fs::path> found) {
  std::vector<std::string> out;
  for (const fs::path& p : found) out.push_back(p.lexically_relative(root).generic_string());
  std::ranges::sort(out);
  return out;
}

TEST(FolderScan, FindsSwfFilesInAnyLetterCaseBelowEveryFolder) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  for (const char* name : {"A.SWF", "b.swf", "c.swf.bak", "sub/d.Swf", "sub/deeper/e.swf", "sub/notes.txt", ".swf",
                           "noext", "sub/deeper/f.sWf"}) {
    touch(root / name);
  }
  std::vector<fs::path> found;
  ASSERT_TRUE(scan_swf_folder(root, found));
  EXPECT_EQ(names_below(root, found),
            (std::vector<std::string>{"A.SWF", "b.swf", "sub/d.Swf", "sub/deeper/e.swf", "sub/deeper/f.sWf"}));
}

TEST(FolderScan, FollowsLinksToFoldersAndWalksEachFolderOnce) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "tree";
  const fs::path outside = tmp.path() / "outside";
  touch(root / "a/one.swf");
  touch(outside / "two.swf");
  fs::create_directory_symlink(outside, root / "link_out");
  // Links back into the tree would otherwise be walked for ever.
  fs::create_directory_symlink(root, root / "a/loop");
  fs::create_directory_symlink("..", root / "a/up");
  fs::create_symlink(root / "missing.swf", root / "dangling.swf");
  std::vector<fs::path> found;
  ASSERT_TRUE(scan_swf_folder(root, found));
  EXPECT_EQ(names_below(root, found), (std::vector<std::string>{"a/one.swf", "dangling.swf", "link_out/two.swf"}));
  // Started inside the loop, every file is still found exactly once.
  std::vector<fs::path> inner;
  ASSERT_TRUE(scan_swf_folder(root / "a", inner));
  EXPECT_EQ(inner.size(), 3u);
  EXPECT_EQ(std::ranges::count(inner, root / "a" / "one.swf"), 1);
}

TEST(FolderScan, AMissingFolderIsAnIoError) {
  test::TempDir tmp;
  std::vector<fs::path> found;
  const Status scanned = scan_swf_folder(tmp.path() / "nothing-here", found);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().display(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrel
