#include "commands/settings_commands.h"

#include "commands/command_set.h"
#include "model/record_json.h"
#include "support/env.h"
#include "support/eventually.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace kestrel::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A user whose folders all lie in a temporary folder, Videos named in user-dirs.dirs, and an
// xdg-open on PATH that writes the folder it was given into a file.
class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.user_in(home());
    test::write_text(home() / "cfg" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
    test::write_text(bin() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    env_.set("PATH", bin().string() + ":" + std::getenv("PATH"));
    register_all_commands(registry_);
    state_ = std::make_unique<AppState>(AppSettings::load());
  }
  fs::path home() const { return dir_.path(); }
  fs::path bin() const { return home() / "bin"; }
  fs::path settings_file() const { return home() / "cfg" / "kestrel" / "kestrel.json"; }
  CommandResult call(std::string_view name, const json& args = json()) { return *registry_.run(name, args, *state_); }
  json settings_json(const fs::path& output_dir, std::uint64_t jobs) const {
    return {{"output_dir", output_dir.string()}, {"default_format", "gif"}, {"default_quality", 90},
            {"max_concurrent_jobs", jobs},       {"ffmpeg_path", nullptr},  {"recent_files", json::array()},
            {"last_import_dir", nullptr}};
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  CommandRegistry registry_;
  std::unique_ptr<AppState> state_;
};

TEST_F(SettingsCommands, OutputFormatsAnswerTheFixedListWithKeysInOrder) {
  const char* expected =
      R"j([{"ext":"mp4","id":"mp4","name":"MP4 (H.264)"},{"ext":"avi","id":"avi","name":"AVI (Xvid)"},)j"
      R"j({"ext":"avi","id":"avi_alpha","name":"AVI with Alpha (RGBA)"},{"ext":"mov","id":"mov","name":"MOV (ProRes)"},)j"
      R"j({"ext":"flv","id":"flv","name":"FLV"},{"ext":"wmv","id":"wmv","name":"WMV"},)j"
      R"j({"ext":"mkv","id":"mkv","name":"MKV (VP9)"},{"ext":"gif","id":"gif","name":"Animated GIF"},)j"
      R"j({"ext":"png","id":"png_seq","name":"PNG Sequence"},{"ext":"bmp","id":"bmp_seq","name":"BMP Sequence"},)j"
      R"j({"ext":"jpg","id":"jpg_seq","name":"JPG Sequence"},{"ext":"tiff","id":"tiff_seq","name":"TIFF Sequence"},)j"
      R"j({"ext":"mpg","id":"mpeg","name":"MPEG (DVD)"},{"ext":"3gp","id":"3gp","name":"3GP (Mobile)"},)j"
      R"j({"ext":"mp3","id":"mp3","name":"MP3 (Audio)"},{"ext":"wav","id":"wav","name":"WAV (Audio)"}])j";
  EXPECT_EQ(call("get_output_formats")->text, expected);
  // Every id is a format name the job settings accept.
  for (const auto& f : json::parse(expected)) EXPECT_TRUE(from_wire_name<OutputFormat>(f["id"].get<std::string>()));
}

TEST_F(SettingsCommands, SavedSettingsAreAnsweredAndStoredOnlyWhenWritten) {
  const fs::path out = home() / "out";
  const std::string answer = call("save_settings", {{"settings", settings_json(out, 3)}})->text;
  const std::string stored = call("get_settings")->text;
  EXPECT_EQ(answer, stored);
  EXPECT_EQ(stored, R"({"output_dir":")" + out.string() +
                        R"(","default_format":"gif","default_quality":90,"max_concurrent_jobs":3,)"
                        R"("ffmpeg_path":null,"recent_files":[],"last_import_dir":null})");
  EXPECT_EQ(json::parse(test::read_text(settings_file())), json::parse(stored));

  // A settings folder that cannot be created (a file stands in its place): the IO error, and the
  // settings in force stay as they were.
  test::write_text(home() / "blocked" / "kestrel", "not a folder");
  env_.set("XDG_CONFIG_HOME", (home() / "blocked").string());
  auto refused = call("save_settings", {{"settings", settings_json(home() / "other", 5)}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("IO error: ")) << refused.error();
  EXPECT_EQ(call("get_settings")->text, stored);
  EXPECT_EQ(json::parse(test::read_text(settings_file())), json::parse(stored));
}

// Writers racing on the settings leave the file holding the value in force, not an older one.
TEST_F(SettingsCommands, ConcurrentWritersLeaveFileAndMemoryAlike) {
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        if (i % 2 == 0) {
          (void)call("save_settings",
                     {{"settings", settings_json(home() / "out", static_cast<std::uint64_t>(i * 100 + k))}});
        } else {
          remember_import_dir(*state_, home());
        }
      }
    });
  }
  writers.clear();
  auto file = app_settings_from_text(test::read_text(settings_file()));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, state_->settings->get());
}

// Regression: every save wrote the whole record from memory, so a second instance's save put back
// the first one's old output folder. A save now writes only what its instance changed, on top of
// the file as it stands, and the instance then holds what the file holds.
// Regression: the save answered null, so the page kept the record it had sent; its next save then
// differed from what the instance held in every field the other instance had changed, and put
// the old values back. The save answers the merged record, and a page that saves from it again
// keeps the other instance's change.
TEST_F(SettingsCommands, TwoInstancesKeepEachOthersChanges) {
  AppState& first = *state_;
  AppState second(AppSettings::load());  // started at the same time, from the same file
  const fs::path out = home() / "chosen-by-first";
  const fs::path imports = home() / "imports";
  fs::create_directories(imports);
  auto read_file = [&] {
    auto file = app_settings_from_text(test::read_text(settings_file()));
    EXPECT_TRUE(file) << file.error();
    return file.value_or(AppSettings{});
  };

  json form = json::parse(call("get_settings")->text);
  form["output_dir"] = out.string();
  ASSERT_TRUE(call("save_settings", {{"settings", form}}));
  remember_import_dir(second, imports);  // the second instance's save, from its old record

  AppSettings file = read_file();
  EXPECT_EQ(file.output_dir, out);
  EXPECT_EQ(file.last_import_dir, imports);
  EXPECT_EQ(second.settings->get(), file);

  // The first instance's page still shows no import folder; saving its form leaves the second's,
  // and the answer is the record as saved, the second's import folder in it.
  form["default_quality"] = 55;
  auto answer = call("save_settings", {{"settings", form}});
  ASSERT_TRUE(answer) << answer.error();
  file = read_file();
  EXPECT_EQ(file.output_dir, out);
  EXPECT_EQ(file.default_quality, 55);
  EXPECT_EQ(file.last_import_dir, imports);
  EXPECT_EQ(first.settings->get(), file);
  auto answered = app_settings_from_text(answer->text);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, file);

  // The page holds the answer and saves again, changing one more field: nothing of the second
  // instance's is put back.
  form = json::parse(answer->text);
  form["max_concurrent_jobs"] = 4;
  ASSERT_TRUE(call("save_settings", {{"settings", form}}));
  file = read_file();
  EXPECT_EQ(file.last_import_dir, imports);
  EXPECT_EQ(file.output_dir, out);
  EXPECT_EQ(file.default_quality, 55);
  EXPECT_EQ(file.max_concurrent_jobs, 4u);
}

// Saves sent in a row take their place in line as they arrive; their threads may then run in
// any order (here: the last one first), and the last one sent is what stays. A call whose
// arguments do not decode gives up its place without holding up the others.
TEST_F(SettingsCommands, SavesLandInTheOrderTheyArrived) {
  constexpr int kSaves = 20;
  std::vector<CommandRegistry::Arrival> arrivals;
  for (int i = 0; i < kSaves; ++i) arrivals.push_back(registry_.arrive("save_settings", *state_));
  std::vector<std::optional<CommandResult>> answers(kSaves);
  {
    std::vector<std::jthread> threads;
    for (int i = kSaves - 1; i >= 0; --i) {
      const auto slot = static_cast<std::size_t>(i);
      threads.emplace_back([&, i, slot, arrival = std::move(arrivals[slot])] {
        const json args = i == 7 ? json{{"settings", 7}}
                                 : json{{"settings", settings_json(home() / "out", static_cast<std::uint64_t>(i))}};
        answers[slot] = registry_.run("save_settings", args, *state_, arrival);
      });
    }
  }
  for (int i = 0; i < kSaves; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[static_cast<std::size_t>(i)]);
    EXPECT_EQ(answers[static_cast<std::size_t>(i)]->has_value(), i != 7);
  }
  EXPECT_EQ(state_->settings->get().max_concurrent_jobs, kSaves - 1u);
  auto file = app_settings_from_text(test::read_text(settings_file()));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->max_concurrent_jobs, kSaves - 1u);
}

TEST_F(SettingsCommands, ImportFolderFallsBackFromLastImportToVideosThenOutput) {
  fs::create_directories(home() / "movies");
  test::write_text(home() / "movies" / "a.swf", "FWS");
  remember_import_dir(*state_, home() / "movies" / "a.swf");
  EXPECT_EQ(call("get_swf_import_dir")->text, json((home() / "movies").string()).dump());
  EXPECT_EQ(state_->settings->get().last_import_dir, home() / "movies");

  fs::remove_all(home() / "movies");
  EXPECT_EQ(call("get_swf_import_dir")->text, json((home() / "Videos").string()).dump());

  // Without user-dirs.dirs: the home folder, as the desktop answers for a folder it does not name;
  // the output folder only for a process without a home folder.
  fs::remove(home() / "cfg" / "user-dirs.dirs");
  EXPECT_EQ(call("get_swf_import_dir")->text, json(home().string()).dump());
  env_.unset("HOME");
  EXPECT_EQ(call("get_swf_import_dir")->text, json(state_->settings->get().output_dir.string()).dump());
  env_.set("HOME", home().string());
  // A folder that does not exist is not remembered.
  remember_import_dir(*state_, home() / "gone" / "b.swf");
  EXPECT_EQ(state_->settings->get().last_import_dir, home() / "movies");
}

TEST_F(SettingsCommands, OpenOutputFolderCreatesItAndReapsTheOpener) {
  const fs::path out = home() / "a" / "b" / "out";
  ASSERT_TRUE(call("save_settings", {{"settings", settings_json(out, 1)}}));
  EXPECT_EQ(call("open_output_folder")->text, "null");
  EXPECT_TRUE(fs::is_directory(out));
  test::eventually([&] { return state_->launched.pending() == 0; });
  EXPECT_EQ(state_->launched.pending(), 0u);
  EXPECT_EQ(test::read_text(bin() / "opened"), out.string());

  // A folder below a file cannot be created: an IO error, and nothing is started.
  fs::remove(bin() / "opened");
  test::write_text(home() / "file", "x");
  ASSERT_TRUE(call("save_settings", {{"settings", settings_json(home() / "file" / "out", 1)}}));
  auto refused = call("open_output_folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "IO error: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(bin() / "opened"));

  // An empty output folder names nothing to create: null, with the home folder shown.
  ASSERT_TRUE(call("save_settings", {{"settings", settings_json("", 1)}}));
  EXPECT_EQ(call("open_output_folder")->text, "null");
  test::eventually([&] { return state_->launched.pending() == 0; });
  EXPECT_EQ(test::read_text(bin() / "opened"), home().string());
}

// An opener that fails, or none at all, is answered with the cause; one that is still busy after
// the wait has opened the folder (a desktop where it runs the file manager itself) and is reaped
// later.
TEST_F(SettingsCommands, OpenOutputFolderAnswersHowTheOpenerEnded) {
  struct Row {
    std::string_view name;
    std::string opener;  // the body of the stand-in's script; none: no xdg-open on PATH
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"no tool", "echo 'xdg-open: no method available for opening' >&2\nexit 3",
       "System error: Failed to open folder: xdg-open ended with exit status: 3 (a required tool could not be found)"},
      {"action failed", "exit 4",
       "System error: Failed to open folder: xdg-open ended with exit status: 4 (the action failed)"},
      {"killed", "kill -9 $$", "System error: Failed to open folder: xdg-open ended with signal: 9 (SIGKILL)"},
      {"missing", "", "System error: Failed to open folder: No such file or directory (os error 2)"},
      {"still running", "printf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\nexec sleep 8", std::nullopt},
  };
  ASSERT_TRUE(call("save_settings", {{"settings", settings_json(home() / "out", 1)}}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(bin() / "xdg-open");
    if (!row.opener.empty()) {
      test::write_text(bin() / "xdg-open", "#!/bin/sh\n" + row.opener + "\n");
      fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    }
    env_.set("PATH", row.opener.empty() ? bin().string() : bin().string() + ":/usr/bin:/bin");
    auto answer = call("open_output_folder");
    if (row.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *row.error);
      EXPECT_EQ(state_->launched.pending(), 0u);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->text, "null");
      EXPECT_EQ(state_->launched.pending(), 1u);
      EXPECT_EQ(test::read_text(bin() / "opened"), (home() / "out").string());
    }
  }
}

}  // namespace
}  // namespace kestrel::commands
