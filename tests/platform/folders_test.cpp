#include "platform/folders.h"

#include "support/env.h"
#include "support/paths.h"

#include <gtest/gtest.h>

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

TEST(Folders, VideosAndDocumentsFromUserDirs) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", dir.path().string());

  // No file: neither folder is obtainable.
  EXPECT_EQ(videos_dir(), std::nullopt);
  EXPECT_EQ(documents_dir(), std::nullopt);

  std::ofstream(dir.path() / "user-dirs.dirs") << "# written by a tool\n"
                                                  "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                  "XDG_VIDEOS_DIR=\"$HOME/My Videos\"\n"
                                                  "XDG_VIDEOS_DIRX=\"/wrong\"\n"
                                                  "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
  EXPECT_EQ(videos_dir(), fs::path("/home/u/My Videos"));
  EXPECT_EQ(documents_dir(), fs::path("/srv/docs"));

  // An absent entry means not obtainable, even when the other one is there.
  std::ofstream(dir.path() / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  EXPECT_EQ(videos_dir(), std::nullopt);
  EXPECT_EQ(documents_dir(), fs::path("/home/u/Documents"));
}

}  // namespace
}  // namespace kestrel::platform
