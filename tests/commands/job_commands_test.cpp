// The job, job control and batch commands through the program's command table.
#include "commands/command_set.h"
#include "model/record_json.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kestrel::commands {
namespace {

using nlohmann::json;

// A whole ConvertSettings object as the page sends it.
json settings_json(const ConvertSettings& s = {}) { return json::parse(*convert_settings_to_json(s)); }

struct Commands {
  test::TempDir dir;
  AppState state{[this] {
    AppSettings s;
    s.output_dir = dir.path() / "out";
    return s;
  }()};
  CommandRegistry registry;
  Commands() { register_all_commands(registry); }
  CommandResult call(std::string_view name, const json& args = nullptr) { return *registry.run(name, args, state); }
  std::string movie(const std::string& relative) {
    const auto p = dir.path() / relative;
    std::filesystem::create_directories(p.parent_path());
    const auto bytes = test::blank_movie(3);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p.string();
  }
};

TEST(JobCommands, ArgumentErrorsAreRefusedBeforeTheJobListIsLookedAt) {
  Commands c;
  const char* one_id[] = {"get_job_detail", "remove_job", "start_job", "pause_job", "resume_job", "cancel_job"};
  for (const char* name : one_id) {
    for (const json& args : {json(nullptr), json{{"jobId", 7}}, json{{"jobId", 1.5}}, json{{"jobId", -1}}}) {
      SCOPED_TRACE(std::string(name) + " " + args.dump());
      auto answer = c.call(name, args);
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(fmt::format("Invalid argument \"jobId\" of command \"{}\": ", name)))
          << answer.error();
    }
  }
  for (const json& args : {json(nullptr), json{{"jobIds", "a"}}, json{{"jobIds", json::array({1.5})}},
                           json{{"jobIds", json::array({-1})}}}) {
    SCOPED_TRACE(args.dump());
    auto answer = c.call("start_jobs", args);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Invalid argument \"jobIds\" of command \"start_jobs\": "));
  }
  auto missing_settings = c.call("update_job_settings", {{"jobId", "x"}});
  ASSERT_FALSE(missing_settings);
  EXPECT_TRUE(missing_settings.error().starts_with("Invalid argument \"settings\" of command \"update_job_settings\""));
  auto batch_path = c.call("add_batch_job", {{"path", 3}, {"settings", json::object()}});
  ASSERT_FALSE(batch_path);
  EXPECT_TRUE(batch_path.error().starts_with("Invalid argument \"path\" of command \"add_batch_job\""));
  EXPECT_EQ(c.call("get_jobs")->text, "[]");
}

TEST(JobCommands, FailuresAnswerTheDisplayText) {
  Commands c;
  for (const char* name : {"get_job_detail", "start_job", "pause_job", "resume_job", "cancel_job"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c.call(name, {{"jobId", "abc"}}).error(), "Job error: Job abc not found");
  }
  EXPECT_EQ(c.call("remove_job", {{"jobId", "abc"}})->text, "null");
  EXPECT_EQ(c.call("start_jobs", {{"jobIds", json::array()}})->text, "null");
  EXPECT_EQ(c.call("cancel_all_jobs")->text, "null");
  EXPECT_EQ(c.call("clear_finished_jobs")->text, "null");
}

// Two movies named intro.swf in two folders, both switched to mp4 into one folder.
TEST(JobCommands, UpdatedJobsOfTheSameMovieNameGetDistinctOutputPaths) {
  Commands c;
  ConvertSettings settings;
  auto a = c.state.job_manager->add_job(c.movie("a/intro.swf"), settings);
  auto b = c.state.job_manager->add_job(c.movie("b/intro.swf"), settings);
  ASSERT_TRUE(a && b);
  ConvertSettings to_mp4;
  to_mp4.output_format = OutputFormat::Mp4;
  to_mp4.output_dir = c.dir.path() / "one";
  const json mp4 = settings_json(to_mp4);
  for (const auto& id : {*a, *b})
    ASSERT_EQ(c.call("update_job_settings", {{"jobId", id}, {"settings", mp4}})->text, "null");
  auto rows = json::parse(c.call("get_jobs")->text);
  ASSERT_EQ(rows.size(), 2u);
  auto detail_a = json::parse(c.call("get_job_detail", {{"jobId", *a}})->text);
  auto detail_b = json::parse(c.call("get_job_detail", {{"jobId", *b}})->text);
  EXPECT_EQ(detail_a["output_path"], (c.dir.path() / "one" / "intro.mp4").string());
  EXPECT_EQ(detail_b["output_path"], (c.dir.path() / "one" / "intro_1.mp4").string());
}

TEST(BatchCommands, AnswersExactly) {
  Commands c;
  EXPECT_EQ(c.call("get_batch_status")->text,
            R"({"completed_jobs":0,"failed_jobs":0,"is_running":false,"pending_jobs":0,"total_jobs":0})");
  EXPECT_EQ(c.call("start_batch")->text, R"({"message":"Batch processing started","pending_jobs":0,"total_jobs":0})");
  const std::string file = c.movie("m.swf");
  EXPECT_EQ(c.call("add_batch_job", {{"path", file}, {"settings", settings_json()}})->text, "\"batch_0\"");
  EXPECT_EQ(c.call("add_batch_job", {{"path", c.dir.path().string()}, {"settings", settings_json()}})->text,
            "\"batch_1\"");
  const std::string missing = (c.dir.path() / "none.swf").string();
  EXPECT_EQ(c.call("add_batch_job", {{"path", missing}, {"settings", settings_json()}}).error(),
            "System error: File not found: " + missing);
  EXPECT_EQ(c.call("start_batch")->text, R"({"message":"Batch processing started","pending_jobs":2,"total_jobs":2})");
  EXPECT_EQ(c.call("cancel_batch")->text, "null");
  EXPECT_EQ(c.call("clear_batch_completed")->text, "null");
  EXPECT_EQ(c.call("get_batch_status")->text,
            R"({"completed_jobs":0,"failed_jobs":0,"is_running":false,"pending_jobs":2,"total_jobs":2})");
  EXPECT_EQ(
      c.call("get_batch_jobs")->text,
      json::array(
          {{{"id", "batch_0"}, {"output_path", nullptr}, {"progress", 0}, {"status", "Pending"}, {"swf_path", file}},
           {{"id", "batch_1"},
            {"output_path", nullptr},
            {"progress", 0},
            {"status", "Pending"},
            {"swf_path", c.dir.path().string()}}})
          .dump());
}

}  // namespace
}  // namespace kestrel::commands
