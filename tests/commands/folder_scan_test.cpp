#include "commands/folder_scan.h"

#include "support/limited_child.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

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

// The scan of `folder` (relative to `root`) as an unprivileged process sees it (a child that
// gives up root). Answers the error's display text, or the found paths, one per line.
std::string scan_unprivileged(const fs::path& root, const fs::path& folder) {
  const test::ChildOutcome outcome = test::run_in_unprivileged_child(root, [&](const auto& send) {
    std::vector<fs::path> found;
    const Status scanned = scan_swf_folder(folder, found);
    if (!scanned) {
      send(scanned.error().display());
      return 0;
    }
    std::vector<std::string> names;
    for (const fs::path& p : found) names.push_back(p.generic_string());
    std::ranges::sort(names);
    for (const auto& n : names) send(n);
    return 0;
  });
  EXPECT_EQ(outcome.exit_code, 0);
  return outcome.message;
}

TEST(FolderScan, UnreadableEntriesAsAnUnprivilegedUserSeesThem) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  for (const char* name : {"open/a.swf", "open/sub/b.SWF", "open/secret.swf", "locked/hidden.swf", "peek/seen.swf",
                           "peek/inner/deep.swf", "deep/ok.swf", "deep/more/locked/x.swf"}) {
    touch(root / name);
  }
  // No mode at all: neither listed nor entered. Read without search: the names can be listed,
  // but nothing below can be looked at.
  ::chmod((root / "open/secret.swf").c_str(), 0);
  ::chmod((root / "locked").c_str(), 0);
  ::chmod((root / "deep/more/locked").c_str(), 0);
  ::chmod((root / "peek").c_str(), 0444);
  struct Row {
    const char* folder;
    std::string answer;
  };
  const Row rows[] = {
      // An unreadable file is still a movie path (the probe that follows reports it).
      {"open", "open/a.swf\nopen/secret.swf\nopen/sub/b.SWF\n"},
      {"locked", "IO error: Permission denied (os error 13)\n"},
      // A locked folder anywhere below fails the whole walk.
      {"deep", "IO error: Permission denied (os error 13)\n"},
      // Entries that cannot be looked at are taken by their names: a .swf name counts, a folder
      // cannot be told from a file and is not entered.
      {"peek", "peek/seen.swf\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_EQ(scan_unprivileged(root, row.folder), row.answer);
  }
  for (const char* folder : {"locked", "deep/more/locked", "peek"}) ::chmod((root / folder).c_str(), 0755);
}

// The folder import and the remembered import folder both take a link to a folder as the folder,
// and everything they cannot look at as no folder.
TEST(FolderScan, AnExistingFolderIsOneThatALinkMayLeadTo) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "dir");
  touch(root / "file.swf");
  fs::create_directory_symlink(root / "dir", root / "link_to_dir");
  fs::create_symlink(root / "file.swf", root / "link_to_file");
  fs::create_symlink(root / "gone", root / "dangling");
  struct Row {
    fs::path path;
    bool folder;
  };
  const Row rows[] = {
      {root / "dir", true},
      {root / "link_to_dir", true},
      {root / "file.swf", false},
      {root / "link_to_file", false},
      {root / "dangling", false},
      {root / "missing", false},
      {root / "file.swf/below", false},
      {fs::path(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string());
    EXPECT_EQ(is_existing_folder(row.path), row.folder);
  }
}

}  // namespace
}  // namespace kestrel
