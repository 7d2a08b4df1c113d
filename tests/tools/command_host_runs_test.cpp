// Jobs run end to end through command_host, with the real FFmpeg on PATH and corpus movies: the
// concurrency limit, cancel (of a running and of a pending job), restart, overlapping starts and
// the encoder processes that the host has as children at each point.
#include "model/record_json.h"
#include "support/command_host_session.h"
#include "support/ffprobe.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <iterator>
#include <map>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string corpus_movie(const char* relative) { return (test::corpus_dir() / "swf" / relative).string(); }

// A few seconds of encoding: 296 frames of a 1024 by 1024 stage.
const char* const kLongMovie = "shumway/test/swfs/acid/acid-text-6.swf";
// Well under a second each.
const char* const kShortMovies[] = {"shumway/examples/timeline/Simple.swf", "gnash/testsuite/movies.all/tic_tac2.swf",
                                    "open-flash-db-movies/morph-rotating-square/main.swf"};

class HostRuns {
 public:
  explicit HostRuns(std::uint64_t limit)
      : home_([&] {
          AppSettings s;
          s.max_concurrent_jobs = limit;
          return s;
        }()) {}

  test::CommandHostSession& host() { return host_; }
  const test::HostHome& home() const { return home_; }

  // Adds the movies as jobs (through add_files) and answers the new jobs' ids in that order.
  std::vector<std::string> add(const std::vector<std::string>& movies) {
    const std::size_t before = jobs().size();
    const json infos = host_.value("add_files", {{"paths", movies}});
    EXPECT_EQ(infos.size(), movies.size());
    std::vector<std::string> ids;
    const json rows = jobs();
    for (std::size_t i = before; i < rows.size(); ++i) ids.push_back(rows[i]["job_id"]);
    EXPECT_EQ(ids.size(), movies.size());
    return ids;
  }
  json jobs() { return host_.value("get_jobs"); }
  json detail(const std::string& id) { return host_.value("get_job_detail", {{"jobId", id}}); }
  std::string status(const std::string& id) { return detail(id)["status"]; }
  std::map<std::string, int> statuses() {
    std::map<std::string, int> count;
    for (const json& row : jobs()) ++count[row["status"].get<std::string>()];
    return count;
  }
  // Waits until the job is `wanted` or has ended otherwise; answers whether it is `wanted`.
  bool becomes(const std::string& id, const std::string& wanted) {
    std::string now;
    test::eventually(
        [&] {
          now = status(id);
          return now == wanted || now == "Completed" || now == "Failed" || now == "Cancelled";
        },
        std::chrono::seconds(240));
    return now == wanted;
  }
  // The FFmpeg processes the host has started and not yet reaped.
  std::vector<std::uint32_t> encoders() { return test::children_of(host_.pid(), "ffmpeg"); }
  bool encoders_become(std::size_t n) {
    return test::eventually([&] { return encoders().size() == n; }, std::chrono::seconds(60));
  }
  json start(const std::string& id) { return host_.call("start_job", {{"jobId", id}}); }
  // Frames are reaching the job's encoder (before that, the FFmpeg children may be the checks of
  // which encoders work).
  bool encoding(const std::string& id, int frames = 0) {
    return test::eventually([&] { return detail(id)["current_frame"].get<int>() > frames; }, std::chrono::seconds(120));
  }

 private:
  test::HostHome home_;
  test::CommandHostSession host_{KESTREL_COMMAND_HOST};
};

json ok_null() { return json::object({{"ok", true}, {"value", nullptr}}); }

// The answer without its id, for comparing.
json without_id(json answer) {
  answer.erase("id");
  return answer;
}

TEST(CommandHostRuns, LimitOneRunsTickedJobsOneAtATime) {
  HostRuns r(1);
  std::vector<std::string> movies;
  for (const char* m : kShortMovies) movies.push_back(corpus_movie(m));
  const std::vector<std::string> ids = r.add(movies);
  ASSERT_EQ(ids.size(), 3u);
  const int started = r.host().send("start_jobs", {{"jobIds", ids}});
  // Polled while the runs go on: never two at once.
  std::size_t most_active = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::map<std::string, int> s = r.statuses();
        most_active = std::max<std::size_t>(most_active, s["Running"] + s["Paused"]);
        return s["Completed"] == 3;
      },
      std::chrono::seconds(240)));
  EXPECT_EQ(without_id(r.host().answer(started)), ok_null());
  EXPECT_EQ(most_active, 1u);
  // Each run started once the one before it had ended, in the order given.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(movies[i]);
    const json job = r.detail(ids[i]);
    if (i > 0) {
      EXPECT_GE(job["started_at"].get<std::string>(), r.detail(ids[i - 1])["completed_at"].get<std::string>());
    }
    auto media = test::ffprobe(job["output_path"].get<std::string>());
    ASSERT_TRUE(media);
    EXPECT_GT(media->video_frames, 0u);
  }
  EXPECT_TRUE(r.encoders().empty());
}

TEST(CommandHostRuns, LimitThreeRunsThreeOfFourAndCancelEndsOnlyTheCancelledEncoder) {
  HostRuns r(3);
  const std::string movie = corpus_movie(kLongMovie);
  const std::vector<std::string> ids = r.add({movie, movie, movie, movie});
  ASSERT_EQ(ids.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(without_id(r.start(ids[i])), ok_null());
  EXPECT_EQ(without_id(r.start(ids[3])),
            json::parse(R"({"ok":false,"error":"Job error: Max concurrent jobs (3) reached"})"));
  EXPECT_EQ(r.statuses(), (std::map<std::string, int>{{"Pending", 1}, {"Running", 3}}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.encoding(ids[i]));
  ASSERT_TRUE(r.encoders_become(3));
  EXPECT_EQ(without_id(r.host().call("remove_job", {{"jobId", ids[0]}})),
            json::parse(R"({"ok":false,"error":"Job error: Cannot remove a running job. Cancel it first."})"));

  // Cancelling one of three running jobs ends its own encoder and no other.
  const std::vector<std::uint32_t> before = r.encoders();
  EXPECT_EQ(without_id(r.host().call("cancel_job", {{"jobId", ids[1]}})), ok_null());
  ASSERT_TRUE(r.encoders_become(2));
  const std::vector<std::uint32_t> after = r.encoders();
  for (std::uint32_t pid : after) EXPECT_NE(std::ranges::find(before, pid), before.end()) << pid;
  const json cancelled = r.detail(ids[1]);
  EXPECT_EQ(cancelled["status"], "Cancelled");
  EXPECT_EQ(cancelled["error"], "Cancelled by user");
  EXPECT_EQ(r.status(ids[0]), "Running");
  EXPECT_EQ(r.status(ids[2]), "Running");
  // The run removes its partial output as it ends.
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(cancelled["output_path"].get<std::string>()); }));

  // Cancelling the rest leaves no encoder running.
  EXPECT_EQ(without_id(r.host().call("cancel_all_jobs")), ok_null());
  EXPECT_TRUE(r.encoders_become(0));
  EXPECT_EQ(r.statuses(), (std::map<std::string, int>{{"Cancelled", 3}, {"Pending", 1}}));
  EXPECT_EQ(without_id(r.host().call("remove_job", {{"jobId", ids[0]}})), ok_null());
}

TEST(CommandHostRuns, CancellingAPendingJobLeavesTheRunningOneToComplete) {
  HostRuns r(2);
  const std::vector<std::string> ids = r.add({corpus_movie(kShortMovies[0]), corpus_movie(kShortMovies[1])});
  ASSERT_EQ(ids.size(), 2u);
  // Large frames keep the first run going for a while.
  ConvertSettings big;
  big.width = 1600;
  big.height = 1600;
  const json big_json = json::parse(*convert_settings_to_json(big));
  ASSERT_EQ(without_id(r.host().call("update_job_settings", {{"jobId", ids[0]}, {"settings", big_json}})), ok_null());
  ASSERT_EQ(without_id(r.start(ids[0])), ok_null());
  ASSERT_TRUE(r.encoding(ids[0]));
  EXPECT_EQ(without_id(r.host().call("cancel_job", {{"jobId", ids[1]}})), ok_null());
  EXPECT_EQ(r.status(ids[1]), "Pending");
  ASSERT_TRUE(r.becomes(ids[0], "Completed")) << r.detail(ids[0]);
  auto media = test::ffprobe(r.detail(ids[0])["output_path"].get<std::string>());
  ASSERT_TRUE(media);
  EXPECT_EQ(media->width, 1600u);
  EXPECT_EQ(media->video_frames, 121u);
}

TEST(CommandHostRuns, StartingARunningJobRestartsItAndOverlappingStartsLeaveOneRun) {
  HostRuns r(2);
  const std::vector<std::string> ids = r.add({corpus_movie(kLongMovie)});
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  ASSERT_EQ(without_id(r.start(id)), ok_null());
  ASSERT_TRUE(r.encoding(id, 30));
  const json first = r.detail(id);

  // A start of the running job cancels its run and starts a new one.
  ASSERT_EQ(without_id(r.start(id)), ok_null());
  const json restarted = r.detail(id);
  EXPECT_EQ(restarted["status"], "Running");
  EXPECT_EQ(restarted["error"], nullptr);
  EXPECT_LT(restarted["current_frame"].get<int>(), first["current_frame"].get<int>());
  EXPECT_TRUE(r.encoders_become(1));

  // Two starts sent at once: they take turns, and one run is left, whose result counts.
  const int a = r.host().send("start_job", {{"jobId", id}});
  const int b = r.host().send("start_job", {{"jobId", id}});
  const json answer_a = r.host().answer(a), answer_b = r.host().answer(b);
  EXPECT_TRUE(answer_a["ok"] == true || answer_b["ok"] == true) << answer_a << answer_b;
  EXPECT_EQ(r.status(id), "Running");
  EXPECT_TRUE(r.encoders_become(1));
  ASSERT_TRUE(r.becomes(id, "Completed")) << r.detail(id);
  EXPECT_TRUE(r.encoders_become(0));
  auto media = test::ffprobe(r.detail(id)["output_path"].get<std::string>());
  ASSERT_TRUE(media);
  EXPECT_EQ(media->video_frames, 296u);
  // Nothing but the output is left in the output folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(r.home().out())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"acid-text-6.mp4"});
}

// Two movies named intro.swf in two folders, both switched to mp4 into one folder and run: two
// outputs, neither written over the other.
TEST(CommandHostRuns, SameMovieNamesInTwoFoldersRunIntoDistinctOutputs) {
  HostRuns r(2);
  const fs::path movies = r.home().path() / "movies";
  fs::create_directories(movies / "a");
  fs::create_directories(movies / "b");
  fs::copy_file(corpus_movie(kShortMovies[0]), movies / "a" / "intro.swf");
  fs::copy_file(corpus_movie(kShortMovies[1]), movies / "b" / "intro.swf");
  const std::vector<std::string> ids =
      r.add({(movies / "a" / "intro.swf").string(), (movies / "b" / "intro.swf").string()});
  ASSERT_EQ(ids.size(), 2u);
  ConvertSettings mp4;
  mp4.output_format = OutputFormat::Mp4;
  mp4.output_dir = r.home().path() / "one";
  const json settings = json::parse(*convert_settings_to_json(mp4));
  for (const std::string& id : ids)
    ASSERT_EQ(without_id(r.host().call("update_job_settings", {{"jobId", id}, {"settings", settings}})), ok_null());
  EXPECT_EQ(r.detail(ids[0])["output_path"], (r.home().path() / "one" / "intro.mp4").string());
  EXPECT_EQ(r.detail(ids[1])["output_path"], (r.home().path() / "one" / "intro_1.mp4").string());
  EXPECT_EQ(without_id(r.host().call("start_all_jobs")), ok_null());
  const std::uint64_t frames[] = {121, 10};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(r.becomes(ids[i], "Completed")) << r.detail(ids[i]);
    auto media = test::ffprobe(r.detail(ids[i])["output_path"].get<std::string>());
    ASSERT_TRUE(media);
    EXPECT_EQ(media->video_frames, frames[i]);
  }
}

// The folders in `folder` whose names start with the temporary output prefix, each with the
// number of entries in it.
std::map<std::string, std::size_t> temp_folders_in(const fs::path& folder) {
  std::map<std::string, std::size_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory() || !name.starts_with("_temp_output_")) continue;
    found[name] = static_cast<std::size_t>(std::distance(fs::directory_iterator(e.path()), fs::directory_iterator()));
  }
  return found;
}

// Regression: a program killed during an image sequence left its temporary folder, with the
// frames written so far, in the output folder for good; the start-up sweep removed only files.
// The next start removes it, in the default output folder and in a job's own folder alike.
TEST(CommandHostRuns, AKilledRunsImageSequenceFolderIsRemovedAtTheNextStart) {
  for (const bool own_folder : {false, true}) {
    SCOPED_TRACE(own_folder ? "the job's own folder" : "the default output folder");
    HostRuns r(1);
    const std::vector<std::string> ids = r.add({corpus_movie(kLongMovie)});
    ASSERT_EQ(ids.size(), 1u);
    ConvertSettings png;
    png.output_format = OutputFormat::PngSeq;
    if (own_folder) png.output_dir = r.home().path() / "own";
    const fs::path folder = own_folder ? *png.output_dir : r.home().out();
    const json settings = json::parse(*convert_settings_to_json(png));
    ASSERT_EQ(without_id(r.host().call("update_job_settings", {{"jobId", ids[0]}, {"settings", settings}})), ok_null());
    ASSERT_EQ(without_id(r.start(ids[0])), ok_null());
    ASSERT_TRUE(r.encoding(ids[0], 3));
    ASSERT_EQ(::kill(static_cast<pid_t>(r.host().pid()), SIGKILL), 0);
    r.host().finish();
    const auto cut = temp_folders_in(folder);
    ASSERT_EQ(cut.size(), 1u) << "the killed run's sequence folder";
    EXPECT_GE(cut.begin()->second, 3u) << "with the frames written before the kill";

    test::CommandHostSession again(KESTREL_COMMAND_HOST);
    again.value("get_settings");  // start-up, and with it the sweep, is done
    EXPECT_TRUE(temp_folders_in(folder).empty());
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

}  // namespace
}  // namespace kestrel
