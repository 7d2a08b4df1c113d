/*
 * Drives the import commands against real folders, a saved settings file and a local HTTP server.
 * The fixture points the user's folders into a temporary directory, so downloads and settings land
 * there. Tests import by file, folder or address, then look at the answer, at the job list, at the
 * import folder remembered in memory and at what lies on disk. The last test sets threads against
 * each other over the settings file.
 */
#include "base/log.h"
#include "commands/command_set.h"
#include "commands/settings_commands.h"
#include "model/app_settings.h"
#include "support/env.h"
#include "support/loopback_server.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <thread>

namespace kestrel::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Relative to the corpus "swf" folder. The same movie is copied for the file imports and served
// for the URL import.
const fs::path kMovie = fs::path("shumway") / "test" / "swfs" / "acid" / "acid-clip-2.swf";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Imports into a user whose folders all lie in a temporary folder.
class ImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is redirected before the state is made, so nothing built from here on sees
    // the real user's folders. That is also why state_ is a pointer filled here. As the last
    // member it is destroyed first, while the environment and the folder still stand.
    env_.user_in(dir_.path());
    register_all_commands(registry_);
    state_ = std::make_unique<AppState>(AppSettings::defaults());
  }

  fs::path copy_movie(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(test::corpus_dir() / "swf" / kMovie, to, fs::copy_options::overwrite_existing);
    return to;
  }

  CommandResult run(std::string_view name, const json& args) {
    return registry_.run(name, args, *state_).value_or(std::unexpected(std::string("not registered")));
  }

  // On an error this records the failure and returns JSON null, whose size is 0, so a caller's
  // size check then fails too instead of parsing an error.
  json run_ok(std::string_view name, const json& args) {
    const CommandResult r = run(name, args);
    if (!r) {
      ADD_FAILURE() << name << ": " << r.error();
      return nullptr;
    }
    return json::parse(r->text);
  }

  std::size_t job_count() { return json::parse(run("get_jobs", json::object())->text).size(); }

  test::TempDir dir_;
  test::ScopedEnv env_;
  CommandRegistry registry_;
  std::unique_ptr<AppState> state_;
};

TEST_F(ImportCommands, AddFilesTakesMoviesByExtensionAndRemembersTheFirstFolder) {
  // The upper-case extension shows that the match on .swf ignores case.
  const fs::path movie = copy_movie(dir_.path() / "in" / "CLIP.SWF");
  test::write_text(dir_.path() / "in" / "notes.txt", "hello");
  const json added = run_ok(
      "add_files",
      {{"paths",
        {movie.string(), (dir_.path() / "in" / "gone.swf").string(), (dir_.path() / "in" / "notes.txt").string()}}});
  // Of the three paths one gives a job: gone.swf does not exist and notes.txt has another
  // extension.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["file_path"], movie.string());
  EXPECT_EQ(job_count(), 1u);
  EXPECT_EQ(state_->settings->get().last_import_dir, dir_.path() / "in");
  // The saved file holds it too.
  EXPECT_EQ(AppSettings::load().last_import_dir, dir_.path() / "in");

  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  // The folder is taken from the first path given, even when that path yields no job. An empty
  // list has no first path and leaves the remembered folder alone.
  EXPECT_EQ(run_ok("add_files", {{"paths", {(other / "missing.swf").string()}}}), json::array());
  EXPECT_EQ(state_->settings->get().last_import_dir, other);
  EXPECT_EQ(run_ok("add_files", {{"paths", json::array()}}), json::array());
  EXPECT_EQ(state_->settings->get().last_import_dir, other);
}

// Regression: a movie cut short was added at 100 % with nothing said. Its row now carries the
// cut in its compatibility summary (the row's tooltip) below the Recommended score, and the log
// says it at warn.
TEST_F(ImportCommands, AMovieCutShortIsAddedFlagged) {
  const fs::path movie = dir_.path() / "in" / "cut.swf";
  fs::create_directories(movie.parent_path());
  fs::copy_file(test::corpus_dir() / "swf" / "derived" / "shared" / "hello-world.cut-1000.swf", movie);
  // The capture has to be in place before the import, because the warning is logged while the
  // movie is added.
  log::Capture capture;
  ASSERT_EQ(run_ok("add_files", {{"paths", {movie.string()}}}).size(), 1u);
  const json jobs = json::parse(run("get_jobs", json::object())->text);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_LT(jobs[0]["compat_score"].get<int>(), 70);
  EXPECT_TRUE(jobs[0]["is_convertible"].get<bool>());
  EXPECT_TRUE(jobs[0]["compat_summary"].get<std::string>().ends_with(
      " | Cut short: zlib stream ended after 1740 of 3027 bytes"))
      << jobs[0]["compat_summary"];
  EXPECT_EQ(capture.count(log::Level::Warn, "cut short: zlib stream ended after 1740 of 3027 bytes"), 1u);
}

TEST_F(ImportCommands, AddFolderSortsByComponentAndRemembersTheFolder) {
  const fs::path root = dir_.path() / "tree";
  copy_movie(root / "a-b.swf");
  copy_movie(root / "a" / "z.swf");
  copy_movie(root / "B.SWF");
  test::write_text(root / "broken.swf", "not a movie");
  const json added = run_ok("add_folder", {{"path", root.string()}});
  std::vector<std::string> paths;
  for (const json& info : added) paths.push_back(info["file_path"]);
  // Paths are ordered component by component: "a" is a prefix of "a-b.swf" and so comes first,
  // putting a/z.swf ahead. Compared as plain text, '-' sorts before '/' and the two would change
  // places. B.SWF leads because capitals sort before small letters. broken.swf is left out without
  // failing the import.
  EXPECT_EQ(paths, (std::vector<std::string>{(root / "B.SWF").string(), (root / "a" / "z.swf").string(),
                                             (root / "a-b.swf").string()}));
  EXPECT_EQ(job_count(), 3u);
  EXPECT_EQ(state_->settings->get().last_import_dir, root);

  const std::string file = (root / "B.SWF").string();
  const CommandResult not_folder = run("add_folder", {{"path", file}});
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), "Job error: Not a directory: " + file);
}

TEST_F(ImportCommands, AddFromUrlChecksTheAddressThenDownloadsAndAddsAJob) {
  struct Row {
    std::string url, error;
  };
  for (const Row& row :
       std::vector<Row>{{"  \t ", "Job error: URL is empty"},
                        {"ftp://example.test/a.swf", "Job error: URL must start with http:// or https://"},
                        {"HTTP://example.test/a.swf", "Job error: URL must start with http:// or https://"}}) {
    SCOPED_TRACE(row.url);
    const CommandResult r = run("add_swf_from_url", {{"url", row.url}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
  test::HttpReply movie;
  movie.body = read_all(test::corpus_dir() / "swf" / kMovie);
  test::LoopbackServer server({{"/films/clip.swf", movie}});
  // The blank in front and the newline behind must be trimmed before the scheme is checked and the
  // request is sent.
  const json info = run_ok("add_swf_from_url", {{"url", " " + server.base_url() + "/films/clip.swf\n"}});
  ASSERT_TRUE(info.is_object());
  const fs::path saved = info["file_path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), dir_.path() / "data" / "tarnwickswfconverter" / "downloads");
  // Eight characters stand before "_clip.swf" in the saved name; they are skipped here, not
  // checked.
  EXPECT_EQ(saved.filename().string().substr(8), "_clip.swf");
  EXPECT_EQ(job_count(), 1u);
  // A download has no import folder of the user's, so the remembered one stays unset.
  EXPECT_FALSE(state_->settings->get().last_import_dir.has_value());
}

// Regression: a URL import whose movie failed its probe left the download in the downloads folder.
TEST_F(ImportCommands, AFailedUrlImportRemovesItsDownload) {
  // The explicit length of 9 keeps the zero bytes in the body; without it the string would end
  // after five characters.
  test::HttpReply broken;
  // A movie header that passes the download's checks but not the probe (its stage RECT is cut).
  broken.body = std::string("FWS\x0A\x09\x00\x00\x00\xFF", 9);
  test::LoopbackServer server({{"/broken.swf", broken}});
  const CommandResult r = run("add_swf_from_url", {{"url", server.base_url() + "/broken.swf"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("SWF parse error: ")) << r.error();
  const fs::path downloads = dir_.path() / "data" / "tarnwickswfconverter" / "downloads";
  // The folder must exist and be empty: that it is there shows the import got as far as the
  // downloads folder, rather than failing before it.
  ASSERT_TRUE(fs::is_directory(downloads));
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_EQ(job_count(), 0u);
}

// Regression: a movie whose name was not UTF-8 made add_folder answer a failure although its job
// had been added, and get_job_detail failed for that job. Both answer the name with U+FFFD in
// place of what cannot be read, as get_jobs does; the job converts from the real path.
TEST_F(ImportCommands, AMovieNameThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
  const fs::path root = dir_.path() / "tree";
  const fs::path movie = copy_movie(root / "caf\xE9.swf");  // Latin-1, not UTF-8
  const json added = run_ok("add_folder", {{"path", root.string()}});
  ASSERT_EQ(added.size(), 1u);
  // The single byte E9 is not valid UTF-8 here and becomes EF BF BD, the three bytes of U+FFFD.
  EXPECT_EQ(added[0]["file_path"], (root / "caf\xEF\xBF\xBD.swf").string());
  EXPECT_EQ(added[0]["file_name"], "caf\xEF\xBF\xBD.swf");
  const json rows = json::parse(run("get_jobs", json::object())->text);
  ASSERT_EQ(rows.size(), 1u);
  const json detail = run_ok("get_job_detail", {{"jobId", rows[0]["job_id"]}});
  ASSERT_TRUE(detail.is_object());
  EXPECT_EQ(detail["swf_info"]["file_path"], (root / "caf\xEF\xBF\xBD.swf").string());
  // The job itself keeps the path with the original byte; the replaced name would not open the
  // file.
  EXPECT_EQ(state_->job_manager->get_job(rows[0]["job_id"].get<std::string>())->swf_info.file_path, movie);
}

// Four threads store import folders while four save whole settings, ten rounds each. Which write
// comes last is left open, so the test asks only that memory and disk agree at the end.
TEST_F(ImportCommands, ConcurrentImportsAndSavesLeaveOneWholeSettingsFile) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 8; ++i) {
    folders.push_back(dir_.path() / ("f" + std::to_string(i)));
    fs::create_directories(folders.back());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        if (t % 2 == 0) {
          remember_import_dir(*state_, folders[static_cast<std::size_t>((t + k) % 8)]);
        } else {
          // This works on a copy: another thread may change the settings between this read and the
          // save below, which is the overlap wanted. The odd threads write the qualities 11, 13,
          // 15 and 17.
          AppSettings s = state_->settings->get();
          s.default_quality = static_cast<std::uint8_t>(10 + t);
          (void)run("save_settings", {{"settings", json::parse(*settings_to_json(s))}});
        }
      }
    });
  }
  // Both reads below wait for the joins, or a write could fall between them and make them differ.
  for (std::thread& t : threads) t.join();
  const AppSettings in_memory = state_->settings->get();
  const AppSettings on_disk = AppSettings::load();
  EXPECT_EQ(on_disk.last_import_dir, in_memory.last_import_dir);
  EXPECT_EQ(on_disk.default_quality, in_memory.default_quality);
}

}  // namespace
}  // namespace kestrel::commands
