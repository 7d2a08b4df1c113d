// Removal of temporary files that a killed earlier run left: exactly this program's temporary
// names, and only while no other instance runs.

#include "platform/leftover_files.h"

#include "support/env.h"
#include "support/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

namespace kestrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(LeftoverFiles, OnlyThisProgramsTemporaryNamesAreRemoved) {
  test::TempDir dir;
  const fs::path temp = dir.path() / "tmp";
  const fs::path out = dir.path() / "out";
  fs::create_directories(temp);
  fs::create_directories(out / "movie_png");
  struct Row {
    fs::path path;
    bool removed;
  };
  const std::string u = kUuid;
  const Row rows[] = {
      {temp / ("kestrel_audio_" + u + ".swf"), true},
      {temp / ("kestrel_audio_" + u + ".flv"), true},
      {temp / ("kestrel_stream_" + u + ".swf"), true},
      {temp / ("kestrel_audio_" + u + ".wav"), false},  // not a name the program makes there
      {temp / ("_temp_audio_" + u + ".wav"), false},    // only in an output folder
      {out / ("_temp_audio_" + u + ".wav"), true},
      {out / ("_temp_output_" + u + ".mp4"), true},
      {out / ("_temp_output_" + u + ".tiff"), true},
      {out / "movie_png" / ("_temp_output_" + u + ".png"), true},  // a half-written image
      {out / ("_temp_audio_" + u.substr(0, 35) + ".wav"), false},  // no UUID
      {out / ("_temp_audio_" + std::string(kUuid).replace(0, 1, "G") + ".wav"), false},
      {out / ("my_temp_output_" + u + ".mp4"), false},
      {out / "movie.mp4", false},
      {out / "movie_png" / "frame_000001.png", false},
  };
  for (const Row& r : rows) std::ofstream(r.path) << "x";
  EXPECT_EQ(remove_leftover_temp_files(temp, out), 7u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path.string());
    EXPECT_EQ(fs::exists(r.path), !r.removed);
  }
}

// Regression: an image sequence cut off by a killed program left its temporary folder and its
// frames. The folder goes with them; a folder that holds anything else, a link, or a finished
// sequence is left alone.
TEST(LeftoverFiles, TheFolderOfACutImageSequenceIsRemovedWithItsFrames) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out";
  const std::string u = kUuid;
  const std::string other = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  struct Row {
    const char* name;
    fs::path folder;
    std::vector<std::string> files;
    bool folder_removed;
    std::vector<std::string> files_left;  // of `files`, those that stay
  };
  const std::vector<Row> rows = {
      {"cut sequence",
       out / ("_temp_output_" + u),
       {"frame_000000.png", "frame_000001.png", "frame_1234567.png", "_temp_output_" + other + ".png"},
       true,
       {}},
      {"empty sequence folder", out / ("_temp_output_" + other), {}, true, {}},
      {"with a file of another name",
       out / ("_temp_output_" + std::string(kUuid).replace(35, 1, "f")),
       {"frame_000000.jpg", "notes.txt", "frame_00001.png"},
       false,
       {"notes.txt", "frame_00001.png"}},
      {"a finished sequence", out / "movie_png", {"frame_000000.png"}, false, {"frame_000000.png"}},
      {"not a UUID", out / ("_temp_output_" + u.substr(0, 35)), {"frame_000000.png"}, false, {"frame_000000.png"}},
      {"a name with an extension",
       out / ("_temp_output_" + u + ".png"),
       {"frame_000000.png"},
       false,
       {"frame_000000.png"}},
  };
  for (const Row& r : rows) {
    fs::create_directories(r.folder);
    for (const auto& f : r.files) std::ofstream(r.folder / f) << "x";
  }
  // A link in a sequence folder's name is not followed: what it points at stays.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "frame_000000.png") << "x";
  const std::string linked = "_temp_output_" + std::string(kUuid).replace(35, 1, "a");
  fs::create_directory_symlink(elsewhere, out / linked);

  EXPECT_EQ(remove_leftover_temp_files({}, out), 2u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(fs::exists(r.folder), !r.folder_removed);
    for (const auto& f : r.files) {
      const bool stays = std::find(r.files_left.begin(), r.files_left.end(), f) != r.files_left.end();
      EXPECT_EQ(fs::exists(r.folder / f), stays) << f;
    }
  }
  EXPECT_TRUE(fs::is_symlink(out / linked));
  EXPECT_TRUE(fs::exists(elsewhere / "frame_000000.png"));
}

// A bind mount that is undone when the test ends, before the folders go.
class BindMount {
 public:
  BindMount(const fs::path& from, const fs::path& at) : at_(at) {
    mounted_ = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted_)
      ADD_FAILURE() << "bind mount of " << from << " at " << at << " (needs root): " << std::strerror(errno);
  }
  ~BindMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Regression: in a shared output folder another account swapped a "_temp_output_{uuid}" folder
// of its own for a link to the user's folder of frames between the sweep's check and its
// removals, and the sweep deleted the user's frames. Whatever stands in a leftover's name, and
// whenever it is swapped, nothing outside the program's own files is removed.
TEST(LeftoverFiles, NoEntryInALeftoversNameLeadsTheSweepToTheUsersFiles) {
  enum class Plant { Link, OtherAccount, SwappedAfterCheck, SwappedOnceOpened, BindMount };
  struct Row {
    const char* name;
    Plant plant;
  };
  const Row rows[] = {
      {"a link", Plant::Link},
      {"another account's folder", Plant::OtherAccount},
      {"an own folder swapped for a link after its check", Plant::SwappedAfterCheck},
      {"an own folder swapped for a link once opened", Plant::SwappedOnceOpened},
      {"a bind mount of the user's folder", Plant::BindMount},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path mine = dir.path() / "mine";
    const fs::path aside = dir.path() / "aside";
    const fs::path entry = out / ("_temp_output_" + std::string(kUuid));
    fs::create_directories(out);
    fs::create_directories(mine);
    std::vector<fs::path> frames;
    for (int i = 0; i < 50; ++i) {
      frames.push_back(mine / fmt::format("frame_{:06}.png", i));
      std::ofstream(frames.back()) << "x";
    }
    const auto swap_for_link = [&] {
      fs::rename(entry, aside);
      fs::create_directory_symlink(mine, entry);
    };
    std::unique_ptr<BindMount> mount;
    SweepHook hook;
    switch (row.plant) {
      case Plant::Link: fs::create_directory_symlink(mine, entry); break;
      case Plant::OtherAccount:
        fs::create_directory(entry);
        std::ofstream(entry / "frame_000000.png") << "x";
        ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0) << "needs root: " << std::strerror(errno);
        ASSERT_EQ(::chown((entry / "frame_000000.png").c_str(), 65534, 65534), 0);
        frames.push_back(entry / "frame_000000.png");  // not the program's either
        break;
      case Plant::SwappedAfterCheck:
      case Plant::SwappedOnceOpened: {
        fs::create_directory(entry);
        std::ofstream(entry / "frame_000000.png") << "x";
        const SweepStep when = row.plant == Plant::SwappedAfterCheck ? SweepStep::Checked : SweepStep::Opened;
        hook = [&, when](const fs::path& folder, SweepStep step) {
          if (folder == entry && step == when) swap_for_link();
        };
        break;
      }
      case Plant::BindMount:
        fs::create_directory(entry);
        mount = std::make_unique<BindMount>(mine, entry);
        break;
    }
    EXPECT_EQ(remove_leftover_temp_files({}, out, hook), 0u);
    for (const auto& frame : frames) EXPECT_TRUE(fs::exists(frame)) << frame;
    if (row.plant != Plant::OtherAccount && row.plant != Plant::BindMount) {
      EXPECT_TRUE(fs::is_symlink(entry));
    }
    mount.reset();
  }
}

// Regression: after the program was killed, the leftovers of a job that named its own output
// folder stayed there for good: only the default output folder was swept. Every folder a run
// writes into is noted as the run starts, and the start-up sweep covers each noted folder.
TEST(LeftoverFiles, EveryFolderARunWroteIntoIsSweptAtStartUp) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.user_in(dir.path());
  const fs::path out = dir.path() / "out";
  const fs::path own = dir.path() / "jobs" / "own";
  const fs::path gone = dir.path() / "jobs" / "gone";
  fs::create_directories(out);
  fs::create_directories(own / "movie_png");
  fs::create_directories(gone);
  const std::string u = kUuid;
  const std::vector<fs::path> leftovers = {out / ("_temp_audio_" + u + ".wav"), own / ("_temp_audio_" + u + ".wav"),
                                           own / ("_temp_output_" + u + ".mp4"),
                                           own / "movie_png" / ("_temp_output_" + u + ".png")};
  const fs::path kept = own / "movie.mp4";
  for (const auto& p : leftovers) std::ofstream(p) << "x";
  std::ofstream(kept) << "x";

  const auto record = run_folder_record_file();
  ASSERT_EQ(record, dir.path() / "data" / "kestrel" / "run_folders");
  {
    RunFolders folders(*record);
    folders.remember(own);
    folders.remember(own / "");  // the same folder, noted once
    folders.remember(gone);
    folders.remember(out);
  }
  fs::remove(gone);
  EXPECT_EQ(recorded_run_folders(*record), (std::vector<fs::path>{own, gone, out}));

  // While another instance runs, nothing is swept.
  {
    InstanceLock other(dir.path() / "data" / "kestrel" / "instance.lock");
    other.share();
    const InstanceLock mine = claim_instance_and_remove_leftovers(out);
    EXPECT_FALSE(mine.alone());
    for (const auto& p : leftovers) EXPECT_TRUE(fs::exists(p)) << p;
  }
  const InstanceLock mine = claim_instance_and_remove_leftovers(out);
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(kept));
  // The record keeps the folders that still exist.
  EXPECT_EQ(recorded_run_folders(*record), (std::vector<fs::path>{own, out}));
}

TEST(LeftoverFiles, ARecordOfRunFoldersTakesOnlyWholeAbsoluteEntries) {
  test::TempDir dir;
  const fs::path record = dir.path() / "run_folders";
  constexpr char kEntries[] = "/a\0relative\0/b\0/a\0/cut";  // the last entry has no NUL: cut short
  test::write_text(record, std::string(kEntries, sizeof kEntries - 1));
  EXPECT_EQ(recorded_run_folders(record), (std::vector<fs::path>{"/a", "/b"}));
  // A relative folder is noted as the absolute one it names now.
  fs::remove(record);
  RunFolders(record).remember("rel:out");
  EXPECT_EQ(recorded_run_folders(record), (std::vector<fs::path>{fs::current_path() / "rel:out"}));
  // A FIFO in the record's place is not waited on.
  fs::remove(record);
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  EXPECT_TRUE(recorded_run_folders(record).empty());
}

TEST(LeftoverFiles, AnotherRunningInstanceKeepsTheCleanUpAway) {
  test::TempDir dir;
  const fs::path lock_file = dir.path() / "instance.lock";
  InstanceLock first(lock_file);
  EXPECT_TRUE(first.alone());
  first.share();
  InstanceLock second(lock_file);
  EXPECT_FALSE(second.alone());  // the first instance still runs
}

}  // namespace
}  // namespace kestrel::platform
