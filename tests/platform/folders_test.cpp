#include "platform/folders.h"

#include "support/env.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace kestrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(Folders, AppDataFromXdgVariablesElseHome) {
  test::ScopedEnv env;
  env.set("HOME", "/home/u");
  env.unset("XDG_CONFIG_HOME");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/home/u/.config"));
  EXPECT_EQ(local_app_data_dir(), fs::path("/home/u/.local/share"));

  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(roaming_app_data_dir(), fs::path("/cfg"));
  EXPECT_EQ(local_app_data_dir(), fs::path("/data"));

  // Relative values are ignored; without HOME nothing is obtainable.
  env.set("XDG_CONFIG_HOME", "relative/cfg");
  env.unset("HOME");
  EXPECT_EQ(roaming_app_data_dir(), std::nullopt);
  env.set("HOME", "");
  EXPECT_EQ(local_app_data_dir(), fs::path("/data"));
  EXPECT_EQ(roaming_app_data_dir(), std::nullopt);
}

// The known-folder lookup: what user-dirs.dirs names, and the home folder where it names
// nothing, as the desktop's own lookup answers. Only a process without a home folder gets none.
TEST(Folders, UserDirsFallBackToTheHomeFolder) {
  struct Row {
    const char* what;
    std::optional<std::string> file;  // user-dirs.dirs; none: no such file
    const char* home;                 // $HOME; nullptr: unset
    std::optional<fs::path> videos, documents, videos_or_documents;
  } rows[] = {
      {"entries present",
       "# written by a tool\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/My Videos\"\n"
       "XDG_VIDEOS_DIRX=\"/wrong\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n",
       "/home/u", "/home/u/My Videos", "/srv/docs", "/home/u/My Videos"},
      {"videos entry absent", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/u", std::nullopt, "/home/u/Documents",
       "/home/u/Documents"},
      {"both entries absent", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u", std::nullopt, std::nullopt, "/home/u"},
      {"file absent", std::nullopt, "/home/u", std::nullopt, std::nullopt, "/home/u"},
      {"entry is $HOME itself", "XDG_VIDEOS_DIR=\"$HOME\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/u", "/home/u",
       "/home/u", "/home/u"},
      {"later entry wins, escapes read", "XDG_VIDEOS_DIR=\"/old\"\nXDG_VIDEOS_DIR=\"$HOME/A \\\"B\\\"\"\n", "/home/u",
       "/home/u/A \"B\"", std::nullopt, "/home/u/A \"B\""},
      {"relative entry ignored", "XDG_VIDEOS_DIR=\"Videos\"\n", "/home/u", std::nullopt, std::nullopt, "/home/u"},
      {"no home folder, $HOME entry unusable", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", nullptr, std::nullopt, std::nullopt,
       std::nullopt},
      {"no home folder, absolute entry kept", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", nullptr, std::nullopt, "/srv/docs",
       "/srv/docs"},
      {"relative $HOME is no home folder", std::nullopt, "home/u", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    test::ScopedEnv env;
    if (row.home) {
      env.set("HOME", row.home);
    } else {
      env.unset("HOME");
    }
    env.set("XDG_CONFIG_HOME", dir.path().string());
    if (row.file) std::ofstream(dir.path() / "user-dirs.dirs") << *row.file;
    EXPECT_EQ(named_user_dir(UserDir::Videos), row.videos);
    EXPECT_EQ(named_user_dir(UserDir::Documents), row.documents);
    EXPECT_EQ(user_dir_or_home({UserDir::Videos, UserDir::Documents}), row.videos_or_documents);
  }
}

}  // namespace
// Regression: a user-dirs.dirs that was a FIFO held up start-up for good. What is no regular file
// there, or is far too large to be that file, names no folder.
TEST(Folders, AUserDirsFileThatIsNoRegularFileNamesNothing) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", dir.path().string());
  const fs::path file = dir.path() / "user-dirs.dirs";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(named_user_dir(UserDir::Videos), std::nullopt);
  EXPECT_EQ(user_dir_or_home({UserDir::Videos}), fs::path("/home/u"));
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(named_user_dir(UserDir::Videos), std::nullopt);
  fs::remove(file);
  std::ofstream(file) << "XDG_VIDEOS_DIR=\"/srv/v\"\n" << std::string(2 * 1024 * 1024, '#');
  EXPECT_EQ(named_user_dir(UserDir::Videos), std::nullopt);
}

}  // namespace kestrel::platform
