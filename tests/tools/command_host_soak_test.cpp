// A soak through command_host with a fake FFmpeg: add, start, cancel and remove in a seeded
// random order over 20 movies, ten requests in flight at a time, the job list read after every
// one of them. Afterwards every job has ended, and neither a process nor a temporary file is left.
#include "support/command_host_session.h"
#include "support/fake_ffmpeg.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kMovies = 20;
constexpr int kCommands = 200;
constexpr int kInFlight = 10;
constexpr int kLimit = 6;

// Checks one get_jobs answer: an array of whole rows with unique ids and values in range.
void expect_well_formed_job_list(const json& answer) {
  static const std::set<std::string> kKeys = {
      "job_id",       "file_name",      "file_size",     "width",         "height", "fps",
      "status",       "progress",       "current_frame", "total_frames",  "error",  "output_path",
      "compat_score", "is_convertible", "content_type",  "compat_summary"};
  static const std::set<std::string> kStatuses = {"Pending", "Running", "Paused", "Completed", "Failed", "Cancelled"};
  ASSERT_EQ(answer["ok"], true) << answer;
  const json& rows = answer["value"];
  ASSERT_TRUE(rows.is_array()) << answer;
  std::set<std::string> ids;
  for (const json& row : rows) {
    ASSERT_TRUE(row.is_object()) << row;
    std::set<std::string> keys;
    for (const auto& [key, _] : row.items()) keys.insert(key);
    EXPECT_EQ(keys, kKeys) << row;
    EXPECT_TRUE(ids.insert(row["job_id"].get<std::string>()).second) << row;
    EXPECT_TRUE(kStatuses.contains(row["status"].get<std::string>())) << row;
    EXPECT_LE(row["progress"].get<int>(), 100) << row;
    EXPECT_LE(row["current_frame"].get<int>(), row["total_frames"].get<int>()) << row;
    EXPECT_EQ(row["output_path"].is_null(), row["status"] != "Completed") << row;
  }
}

// Whether an answer is one that the command may give while other commands race with it.
bool expected_answer(const std::string& cmd, const std::string& id, const json& answer) {
  if (answer["ok"] == true) return true;
  const std::string error = answer.value("error", "");
  const std::set<std::string> allowed =
      cmd == "start_job"
          ? std::set<std::string>{fmt::format("Job error: Max concurrent jobs ({}) reached", kLimit),
                                  "Job error: Job " + id + " is already running", "Job error: Job " + id + " not found"}
      : cmd == "cancel_job" ? std::set<std::string>{"Job error: Job " + id + " not found"}
      : cmd == "remove_job" ? std::set<std::string>{"Job error: Cannot remove a running job. Cancel it first."}
                            : std::set<std::string>{};
  return allowed.contains(error);
}

TEST(CommandHostSoak, RandomAddStartCancelRemoveEndsWithEveryJobFinishedAndNothingLeft) {
  // Processes the host leaves behind become this process's children, where they can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::TempDir bin;
  test::FakeFfmpeg fake(bin.path());
  // No hardware encoder is listed; the encoder reads every frame, writes a small output and takes
  // a moment to finish; the checks of the output succeed at once (the count through the output
  // finds more frames than any movie here has).
  fake.listing({})
      .on("-progress", test::FakeReply{.stdout_text = "frame=1000\nprogress=end\n"})
      .on("-f null", test::FakeReply{})
      .otherwise(test::FakeReply{.sleep_secs = 0.3, .read_stdin = true, .output_bytes = 2048});
  AppSettings settings;
  settings.max_concurrent_jobs = kLimit;
  settings.ffmpeg_path = fake.path();
  test::HostHome home(settings);
  std::vector<std::string> movies;
  for (int i = 0; i < kMovies; ++i) {
    const fs::path movie = home.path() / "movies" / fmt::format("m{:02}.swf", i);
    const std::vector<std::uint8_t> bytes = test::blank_movie(static_cast<std::uint16_t>(10 + i));
    test::write_text(movie, std::string(bytes.begin(), bytes.end()));
    movies.push_back(movie.string());
  }

  const unsigned seed = 20261216;
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::map<std::string, std::vector<std::string>> ids_of;  // file name -> every id seen for it
  {
    test::CommandHostSession host(KESTREL_COMMAND_HOST);
    auto learn_ids = [&](const json& answer) {
      for (const json& row : answer["value"]) {
        auto& ids = ids_of[row["file_name"].get<std::string>()];
        const std::string id = row["job_id"];
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
      }
    };
    // Starts come twice as often as the others, so that cancels and removes meet running jobs.
    const char* const kinds[] = {"add_files", "start_job", "start_job", "cancel_job", "remove_job"};
    for (int done = 0; done < kCommands; done += kInFlight) {
      struct Sent {
        std::string cmd, id;
        int request, list;
      };
      std::vector<Sent> sent;
      for (int i = 0; i < kInFlight; ++i) {
        const int movie = static_cast<int>(random() % kMovies);
        std::string cmd = kinds[random() % std::size(kinds)];
        const auto& ids = ids_of[fmt::format("m{:02}.swf", movie)];
        if (ids.empty()) cmd = "add_files";
        json args;
        std::string id;
        if (cmd == "add_files") {
          args = {{"paths", {movies[movie]}}};
        } else {
          id = ids[random() % ids.size()];
          args = {{"jobId", id}};
        }
        const int request = host.send(cmd, args);
        sent.push_back({cmd, id, request, host.send("get_jobs")});
      }
      for (const Sent& s : sent) {
        SCOPED_TRACE(s.cmd + " " + s.id);
        const json answer = host.answer(s.request);
        EXPECT_TRUE(expected_answer(s.cmd, s.id, answer)) << answer;
        const json list = host.answer(s.list);
        expect_well_formed_job_list(list);
        learn_ids(list);
      }
    }

    // The jobs still waiting are started (start_jobs waits for places under the limit), then
    // every run is let finish.
    std::vector<std::string> pending;
    for (const json& row : host.value("get_jobs"))
      if (row["status"] == "Pending") pending.push_back(row["job_id"]);
    EXPECT_EQ(host.value("start_jobs", {{"jobIds", pending}}), nullptr);
    json rows;
    ASSERT_TRUE(test::eventually(
        [&] {
          rows = host.value("get_jobs");
          return std::ranges::none_of(rows, [](const json& r) {
            return r["status"] == "Pending" || r["status"] == "Running" || r["status"] == "Paused";
          });
        },
        std::chrono::seconds(120)))
        << rows;
    ASSERT_FALSE(rows.empty());
    for (const json& row : rows) {
      EXPECT_TRUE(row["status"] == "Completed" || row["status"] == "Cancelled") << row;
      if (row["status"] == "Completed") {
        EXPECT_TRUE(fs::exists(row["output_path"].get<std::string>())) << row;
      }
    }
    EXPECT_TRUE(host.stray_lines().empty());
    const auto status = host.finish();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
  }

  // Nothing the host started is still running: no fake encoder, and no other process that the
  // host's end handed over to this one.
  for (std::uint32_t pid : fake.pids()) EXPECT_FALSE(test::process_alive(pid)) << pid;
  EXPECT_TRUE(test::eventually([] { return test::children_of(static_cast<std::uint32_t>(::getpid())).empty(); }));
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_GT(fake.pids().size(), 0u);
  // No temporary file anywhere: the temporary folder is empty, and the output folder holds
  // outputs only.
  EXPECT_TRUE(fs::is_empty(home.temp()));
  for (const auto& e : fs::directory_iterator(home.out())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(e.is_regular_file() && name.starts_with("m") && name.ends_with(".mp4")) << name;
  }
}

}  // namespace
}  // namespace kestrel
