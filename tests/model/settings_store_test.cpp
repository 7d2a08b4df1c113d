/*
 * Exercises loading and saving of the settings file in a real temporary folder tree. A load
 * returns the values of a usable file, the defaults when there is none, and the defaults again for
 * a faulty file, which it also moves to kestrel.json.bad. Saves are checked for the text they
 * write, for leaving no temporary file behind and for keeping the old text when they fail. The
 * fixture sets HOME and XDG_CONFIG_HOME before each test, since the paths derive from them, and
 * the tests change the files directly between calls.
 */
#include "base/log.h"
#include "model/app_settings.h"
#include "model/record_json.h"
#include "support/env.h"
#include "support/limited_child.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Files in a folder other than `keep`.
std::vector<std::string> others_in(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  // The iterator throws if the folder does not exist, so callers need the settings folder in
  // place.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) names.push_back(e.path().filename().string());
  return names;
}

// A user with HOME and XDG_CONFIG_HOME inside a temporary folder; Videos is set in user-dirs.dirs.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", config().string());
    // Nothing creates cfg before this, so write_text has to make the parent folder.
    test::write_text(config() / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
  }
  fs::path home() const { return dir_.path(); }
  fs::path config() const { return dir_.path() / "cfg"; }
  fs::path file() const { return config() / "kestrel" / "kestrel.json"; }
  fs::path bad_file() const { return config() / "kestrel" / "kestrel.json.bad"; }
  fs::path default_output() const { return home() / "Videos" / "TarnwickSWFConverter"; }
  // The folder is pasted in unescaped, so it must hold no quote or backslash. The values gif, 90
  // and 3 differ from the defaults mp4, 80 and 1, which lets a test tell a loaded file from a
  // fallback.
  std::string minimal(const std::string& output_dir) const {
    return R"({"output_dir":")" + output_dir +
           R"(","default_format":"gif","default_quality":90,"max_concurrent_jobs":3,"recent_files":["/r.swf"]})";
  }

  // Members are destroyed in reverse order, so env_ goes before the folder its variables point
  // into.
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(SettingsStore, MissingFileGivesDefaults) {
  EXPECT_EQ(settings_path(), file());
  AppSettings s = AppSettings::load();
  EXPECT_EQ(s, AppSettings::defaults());
  EXPECT_EQ(s.output_dir, default_output());
  // Loading alone must not create the file; only a save or a migration writes one.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStore, LoadsValidFilesAndFallsBackOnAnyFault) {
  // White space after the object is accepted, a second object or a comment is not. For
  // default_quality 255 loads and 256 does not; zero jobs load too. A missing recent_files, a
  // repeated key and a raw 0xFF byte are faults, while the escape for é is fine.
  struct Row {
    std::string text;
    bool loads;
  } rows[] = {
      {minimal("/v"), true},
      {minimal("/v") + "  \n\r\n\t", true},
      {minimal("/v") + minimal("/w"), false},
      {minimal("/v") + " //", false},
      {R"({"output_dir":"/v","default_format":"gif","default_quality":90,"max_concurrent_jobs":3})", false},
      {R"({"output_dir":"/v","default_format":"gif","default_quality":256,"max_concurrent_jobs":3,"recent_files":[]})",
       false},
      {R"({"output_dir":"/v","default_format":"gif","default_quality":255,"max_concurrent_jobs":0,"recent_files":[]})",
       true},
      {R"({"output_dir":"/v","default_format":"gif","default_quality":0,"max_concurrent_jobs":3,"recent_files":[],
           "recent_files":[]})",
       false},
      {R"({"output_dir":"/v\u00e9","default_format":"gif","default_quality":0,"max_concurrent_jobs":3,"recent_files":[]})",
       true},
      {"{\"output_dir\":\"/v\xFF\",\"default_format\":\"gif\",\"default_quality\":0,\"max_concurrent_jobs\":3,"
       "\"recent_files\":[]}",
       false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // A faulty row before this one has had its file moved away, so the file may have to be created
    // anew. The next faulty row then replaces the copy kept from the earlier one.
    test::write_text(file(), row.text);
    AppSettings s = AppSettings::load();
    if (row.loads) {
      // The default format is mp4, so gif proves that the values came from the file.
      EXPECT_EQ(s.default_format, OutputFormat::Gif);
      EXPECT_EQ(s.ffmpeg_path, std::nullopt);
      EXPECT_EQ(s.last_import_dir, std::nullopt);
    } else {
      EXPECT_EQ(s, AppSettings::defaults());
      EXPECT_EQ(test::read_text(bad_file()), row.text);  // kept aside, so no save can destroy it
    }
  }
  test::write_text(file(), minimal("/v"));
  AppSettings s = AppSettings::load();
  EXPECT_EQ(s.output_dir, fs::path("/v"));
  EXPECT_EQ(s.default_quality, 90);
  EXPECT_EQ(s.max_concurrent_jobs, 3u);
  EXPECT_EQ(s.recent_files, std::vector<fs::path>{"/r.swf"});
}

// Odd things at the settings path: start-up neither aborts, blocks nor reads without bound. It
// takes the defaults, moves what stood there to kestrel.json.bad (replacing an older one) and
// names it in a warning; the next save then writes a fresh file and leaves the kept one alone.
TEST_F(SettingsStore, OddSettingsFilesGiveTheDefaultsAndAreKeptAside) {
  // The "cut short" row keeps the first 40 characters of this text, which end inside the string
  // "gif", just before its closing quote.
  const std::string valid = minimal("/v");
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> make;
    // The type expected at kestrel.json.bad, without following links: a link must be kept as a
    // link, not as a copy of what it points to.
    fs::file_type kept;
    std::string reason;  // part of the warning
  } rows[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); }, fs::file_type::directory,
       "not a regular file"},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo,
       "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink,
       "not a regular file"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(home() / "gone.json", p); }, fs::file_type::symlink,
       "No such file or directory"},
      {"huge file (5 MiB)",
       [](const fs::path& p) {
         test::write_text(p, "{");
         // Growing the file fills it with zero bytes, so one written character is enough to get
         // past the 4 MiB limit.
         fs::resize_file(p, 5 * 1024 * 1024);
       },
       fs::file_type::regular, "larger than 4 MiB"},
      {"cut short", [&](const fs::path& p) { test::write_text(p, valid.substr(0, 40)); }, fs::file_type::regular, ""},
      {"wrong type",
       [](const fs::path& p) {
         test::write_text(
             p,
             R"({"output_dir":"/v","default_format":"gif","default_quality":"high","max_concurrent_jobs":3,"recent_files":[]})");
       },
       fs::file_type::regular, "default_quality"},
      {"not UTF-8",
       [](const fs::path& p) {
         // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text
         // is invalid.
         test::write_text(p,
                          "{\"output_dir\":\"/v\xC3\x28\",\"default_format\":\"gif\",\"default_quality\":1,"
                          "\"max_concurrent_jobs\":3,\"recent_files\":[]}");
       },
       fs::file_type::regular, "not UTF-8 text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // remove_all deletes a link itself and never its target, so /dev/zero is left alone.
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    // This makes the folder row the hard one: a rename cannot put a folder over an existing
    // regular file, so the older file has to be removed first.
    test::write_text(bad_file(), "an older kept file");
    row.make(file());
    std::error_code ec;
    // Only a regular file is read for the later comparison. Opening the pipe would block and
    // /dev/zero never ends; symlink_status sees the link itself, so both links are skipped.
    const std::string before = fs::is_regular_file(fs::symlink_status(file(), ec)) ? test::read_text(file()) : "";

    log::Capture logs;
    EXPECT_EQ(AppSettings::load(), AppSettings::defaults());
    const auto warnings = logs.find(log::Level::Warn, bad_file().string());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find(file().string()), std::string::npos) << warnings[0].message;
    EXPECT_NE(warnings[0].message.find(row.reason), std::string::npos) << warnings[0].message;

    // A plain exists() follows links and would call a dangling link absent even if it still stood
    // here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file(), ec)));
    EXPECT_EQ(fs::symlink_status(bad_file(), ec).type(), row.kept);
    if (row.kept == fs::file_type::regular) {
      EXPECT_EQ(test::read_text(bad_file()), before);
    }

    ASSERT_TRUE(AppSettings::defaults().save());
    EXPECT_EQ(AppSettings::load(), AppSettings::defaults());
    EXPECT_EQ(fs::symlink_status(bad_file(), ec).type(), row.kept);
  }
  // A good file is read as it is and nothing is kept aside or logged.
  fs::remove_all(file().parent_path());
  test::write_text(file(), valid);
  log::Capture logs;
  EXPECT_EQ(AppSettings::load().output_dir, fs::path("/v"));
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(fs::exists(bad_file()));
}

// An unprivileged user whose settings folder is read-only but whose kestrel.json is writable:
// no temporary file can be made beside it, so the file is rewritten in place.
TEST_F(SettingsStore, ReadOnlySettingsFolderIsWrittenInPlace) {
  // The file must exist before the folder is closed: mode 0555 lets other users enter and list the
  // folder but create nothing in it, while 0666 keeps the file itself writable.
  test::write_text(file(), minimal("/v"));
  ::chmod(file().c_str(), 0666);
  ::chmod(file().parent_path().c_str(), 0555);
  // Root ignores these mode bits, so load and save run in an unprivileged child. It reports its
  // result as text through `send`, and the message arrives with a newline at its end.
  const auto save_in_child = [&] {
    return test::run_in_unprivileged_child(file().parent_path(), [](const auto& send) {
      AppSettings s = AppSettings::load();
      s.default_quality = 12;
      auto saved = s.save();
      send(saved ? "saved" : saved.error().display());
      return 0;
    });
  };
  EXPECT_EQ(save_in_child().message, "saved\n");
  auto stored = app_settings_from_text(test::read_text(file()));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->default_quality, 12);
  EXPECT_EQ(stored->output_dir, fs::path("/v"));
  EXPECT_EQ(others_in(file().parent_path(), "kestrel.json"), std::vector<std::string>{});

  // Neither a temporary file nor the file itself can be written: the save fails, file unchanged.
  const std::string before = test::read_text(file());
  ::chmod(file().c_str(), 0444);
  // Error 13 is EACCES: with the file at 0444, rewriting in place is refused as well.
  EXPECT_EQ(save_in_child().message, "IO error: Permission denied (os error 13)\n");
  // The refusal has to come before anything is truncated, or the stored settings would be lost.
  EXPECT_EQ(test::read_text(file()), before);
  ::chmod(file().parent_path().c_str(), 0755);
}

TEST_F(SettingsStore, MigratesOldOutputFolderNameAndSavesAtOnce) {
  // Only a last path component that matches in full, letter case included, is renamed. A trailing
  // slash does not hide the match and is gone afterwards. A longer name or a folder below the old
  // one stays as it is.
  struct Row {
    std::string stored, loaded;
    bool rewritten;
  } rows[] = {
      {"/data/TarnwickSWFConverter_Output", "/data/TarnwickSWFConverter", true},
      {"/data/TarnwickSWFConverter_Output/", "/data/TarnwickSWFConverter", true},
      {"TarnwickSWFConverter_Output", "TarnwickSWFConverter", true},
      {"/data/tarnwickswfconverter_output", "/data/tarnwickswfconverter_output", false},
      {"/data/TarnwickSWFConverter_Output2", "/data/TarnwickSWFConverter_Output2", false},
      {"/data/TarnwickSWFConverter_Output/x", "/data/TarnwickSWFConverter_Output/x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    test::write_text(file(), minimal(row.stored));
    AppSettings s = AppSettings::load();
    EXPECT_EQ(s.output_dir, fs::path(row.loaded));
    EXPECT_EQ(s.default_format, OutputFormat::Gif);
    if (row.rewritten) {
      // No save is called here, so the pretty text was written by load itself.
      EXPECT_EQ(test::read_text(file()), *settings_to_pretty_json(s));
    } else {
      // Without a migration load writes nothing: the compact text is still there byte for byte.
      EXPECT_EQ(test::read_text(file()), minimal(row.stored));
    }
  }
}

TEST_F(SettingsStore, SaveWritesPrettyFormAndDropsUnknownKeys) {
  // substr(1) drops the opening brace, so the extra key joins the same object:
  // {"legacy_key":1,"output_dir":"/v", and so on.
  test::write_text(file(), R"({"legacy_key":1,)" + minimal("/v").substr(1));
  AppSettings s = AppSettings::load();
  ASSERT_EQ(s.output_dir, fs::path("/v"));
  ASSERT_TRUE(s.save());
  const std::string text = test::read_text(file());
  EXPECT_EQ(text.find("legacy_key"), std::string::npos);
  EXPECT_EQ(text, *settings_to_pretty_json(s));
  EXPECT_EQ(AppSettings::load(), s);
  EXPECT_EQ(others_in(file().parent_path(), "kestrel.json"), std::vector<std::string>{});

  // The defaults: the output folder on the second line, an empty list as two brackets.
  ASSERT_TRUE(AppSettings::defaults().save());
  const std::string defaults = test::read_text(file());
  EXPECT_TRUE(defaults.starts_with("{\n  \"output_dir\": \"" + default_output().string() + "\",\n")) << defaults;
  EXPECT_NE(defaults.find("\n  \"recent_files\": [],\n"), std::string::npos) << defaults;
  EXPECT_FALSE(defaults.ends_with("\n"));
}

TEST_F(SettingsStore, SaveFailuresLeaveTheOldFileAndNoTemporaryFile) {
  test::write_text(file(), minimal("/v"));

  AppSettings unwritable = AppSettings::defaults();
  // Linux allows such a byte in a file name, but JSON text cannot carry it, so the save ends in a
  // Config error and not an Io one.
  unwritable.last_import_dir = "/in/\xFF";
  auto config_error = unwritable.save();
  ASSERT_FALSE(config_error);
  EXPECT_EQ(config_error.error().display(), "Config error: path contains invalid UTF-8 characters");

  // Writes beyond a file-size limit fail with EFBIG, even for root (who ignores folder
  // permissions): the save fails midway through writing the new text.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Passing the limit also raises SIGXFSZ, which ends the process by default. Only while it is
  // ignored does the write return EFBIG.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The settings text is far longer than 16 bytes, so the write is cut off. Only the soft limit is
  // lowered, because an unprivileged process cannot raise a lowered hard limit again.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto io_error = AppSettings::defaults().save();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler belong to the whole process, so both are put back before the result is
  // checked: a failing ASSERT leaves the test at once.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(io_error);
  EXPECT_EQ(io_error.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(io_error.error().io_code(), std::errc::file_too_large);

  EXPECT_EQ(test::read_text(file()), minimal("/v"));
  EXPECT_EQ(others_in(file().parent_path(), "kestrel.json"), std::vector<std::string>{});

  // The settings folder cannot be created where a file stands.
  fs::remove_all(config() / "kestrel");
  test::write_text(config() / "kestrel", "not a folder");
  auto folder_error = AppSettings::defaults().save();
  ASSERT_FALSE(folder_error);
  EXPECT_EQ(folder_error.error().kind(), AppError::Kind::Io);
}

TEST_F(SettingsStore, ConcurrentSavesLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  std::vector<AppSettings> variants;
  for (int i = 0; i < 8; ++i) {
    AppSettings s = AppSettings::defaults();
    // Lists of 50 to 120 entries give texts of different lengths, so a short text written over
    // part of a longer one would show up as damage.
    s.recent_files.assign(50 + i * 10, fs::path("/movies/clip-" + std::to_string(i) + ".swf"));
    variants.push_back(s);
  }
  // The threads hold references into `variants`, so it is filled completely before the first one
  // starts; a later push_back could move the elements.
  for (const auto& v : variants)
    threads.emplace_back([&v] {
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(v.save());
    });
  for (auto& t : threads) t.join();
  AppSettings loaded = AppSettings::load();
  // Which save comes last is not fixed, so any variant will do. A damaged file would load as the
  // defaults, whose empty recent_files matches none of them.
  EXPECT_NE(std::find(variants.begin(), variants.end(), loaded), variants.end());
  EXPECT_EQ(others_in(file().parent_path(), "kestrel.json"), std::vector<std::string>{});
}

TEST_F(SettingsStore, SaveFollowsASymbolicLinkToItsTarget) {
  test::write_text(home() / "dotfiles" / "kestrel.json", minimal("/v"));
  fs::create_directories(file().parent_path());
  fs::create_symlink(home() / "dotfiles" / "kestrel.json", file());
  AppSettings s = AppSettings::load();
  s.default_quality = 12;
  ASSERT_TRUE(s.save());
  // Renaming a temporary file onto the link would turn it into a plain file, so the save has to
  // replace the target instead.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(AppSettings::load().default_quality, 12);
}

TEST_F(SettingsStore, WithoutRoamingFolderLoadReadsTheRelativeFileThatSaveWrites) {
  // Both variables must go: with HOME alone, the .config folder below it would still be found.
  env_.unset("XDG_CONFIG_HOME");
  env_.unset("HOME");
  ASSERT_EQ(settings_path(), std::nullopt);
  const fs::path old_cwd = fs::current_path();
  // The current folder belongs to the whole process. The results are therefore collected first and
  // checked only after the old folder is restored, since a failing ASSERT would skip that step.
  fs::current_path(dir_.path());
  AppSettings s = AppSettings::load();
  EXPECT_EQ(s.output_dir, fs::path(".") / "TarnwickSWFConverter");
  // A value other than the default, so that a second load which missed the file would not equal
  // `s`.
  s.default_format = OutputFormat::Wav;
  auto saved = s.save();
  const bool written = fs::exists(dir_.path() / "kestrel.json");
  AppSettings again = AppSettings::load();
  fs::current_path(old_cwd);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_TRUE(written);
  EXPECT_EQ(again, s);
}

}  // namespace
}  // namespace kestrel
