// The job, job control and batch commands through the program's command table.
#include "commands/command_set.h"
#include "model/record_json.h"
#include "support/eventually.h"
#include "support/fake_render_engine.h"
#include "support/job_manager_peer.h"
#include "support/memory_frame_sink.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace kestrel::commands {
namespace {

using nlohmann::json;

// A whole ConvertSettings object as the page sends it.
json settings_json(const ConvertSettings& s = {}) { return json::parse(*convert_settings_to_json(s)); }

// Output goes below the temporary folder; limit is the number of jobs that may run at once.
AppSettings settings_in(const test::TempDir& dir, std::uint64_t limit) {
  AppSettings s;
  s.output_dir = dir.path() / "out";
  s.max_concurrent_jobs = limit;
  return s;
}

// Holds a whole program state over its own temporary folder. dir is declared before state because
// the settings are built from its path, and it is removed after state is gone.
struct Commands {
  test::TempDir dir;
  AppState state;
  CommandRegistry registry;
  explicit Commands(std::uint64_t limit = 2) : state(settings_in(dir, limit)) { register_all_commands(registry); }
  // The name must be registered, since the optional is dereferenced unchecked. Left out, args is
  // JSON null, which suits commands without arguments.
  CommandResult call(std::string_view name, const json& args = nullptr) { return *registry.run(name, args, state); }
  // Writes a small blank movie, making its folders as needed, and returns the path as text ready
  // for a JSON argument.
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
    // No key, a number, a fraction and a negative number: none is a string, so each must fail
    // while decoding. An answer of "not found" instead would mean the job list had been asked
    // first.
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
  // None of the refused calls may have left a job behind.
  EXPECT_EQ(c.call("get_jobs")->text, "[]");
}

TEST(JobCommands, FailuresAnswerTheDisplayText) {
  Commands c;
  for (const char* name : {"get_job_detail", "start_job", "pause_job", "resume_job", "cancel_job"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c.call(name, {{"jobId", "abc"}}).error(), "Job error: Job abc not found");
  }
  // Removing an unknown job succeeds, unlike the commands above. An empty list of ids, and
  // cancelling or clearing with no jobs, answer null as well.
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
  // The order counts: the first job updated gets intro.mp4, and the second finds that name taken
  // and gets intro_1.mp4, although neither file has been written.
  for (const auto& id : {*a, *b})
    ASSERT_EQ(c.call("update_job_settings", {{"jobId", id}, {"settings", mp4}})->text, "null");
  auto rows = json::parse(c.call("get_jobs")->text);
  ASSERT_EQ(rows.size(), 2u);
  auto detail_a = json::parse(c.call("get_job_detail", {{"jobId", *a}})->text);
  auto detail_b = json::parse(c.call("get_job_detail", {{"jobId", *b}})->text);
  EXPECT_EQ(detail_a["output_path"], (c.dir.path() / "one" / "intro.mp4").string());
  EXPECT_EQ(detail_b["output_path"], (c.dir.path() / "one" / "intro_1.mp4").string());
}

// Runs with the fake engine and the in-memory sink, at a limit of 1; the first run's writes stall
// until released, so that the batch behind it waits for its turn.
struct Batch : Commands {
  // The services are swapped in before any job is added. The sink factory is called once for a
  // run, so it is the place where runs are counted and where the first one is told to stall.
  Batch() : Commands(1) {
    test::JobManagerPeer(*state.job_manager)
        .set_run_services(RunServices{
            test::fake_engine_factory(std::make_shared<test::FakeEngineLog>()),
            [this](const EncoderConfig& config, const AppSettings& app) -> Result<std::unique_ptr<FrameSink>> {
              auto log = std::make_shared<test::MemorySinkLog>();
              {
                // Runs may ask for sinks from worker threads. An empty list under the lock marks
                // the first run; its log is then added, so later runs do not stall.
                std::lock_guard lock(mutex);
                log->stall_writes = sinks.empty();
                sinks.push_back(log);
              }
              return test::memory_sink_factory(log)(config, app);
            }});
  }
  // The stalled write is let go first, since shutdown waits for the workers and would otherwise
  // wait on it. Both must happen here: the factory uses mutex and sinks, which are gone by the
  // time the base destroys the state.
  ~Batch() {
    release();
    state.job_manager->shutdown();
  }
  // Polls until the first run sits in a write. The list's lock is taken before the sink's, the
  // same order as in release(), so the two cannot block each other.
  bool first_run_writing() {
    return test::eventually([&] {
      std::lock_guard lock(mutex);
      if (sinks.empty()) return false;
      std::lock_guard sink_lock(sinks.front()->mutex);
      return sinks.front()->writing;
    });
  }
  // The flag is cleared under each sink's own lock and then announced, so a write waiting on it
  // wakes and sees the change. Calling it again, as the destructor does, changes nothing.
  void release() {
    std::lock_guard lock(mutex);
    for (auto& log : sinks) {
      std::lock_guard sink_lock(log->mutex);
      log->stall_writes = false;
      log->changed.notify_all();
    }
  }
  // One sink is made for each run, so a job converted twice would count twice.
  std::size_t runs() {
    std::lock_guard lock(mutex);
    return sinks.size();
  }
  // Runs the command on a thread of its own, so the test can go on while a start has yet to
  // answer. The name and arguments are moved into the task and do not depend on the caller's
  // variables.
  std::future<CommandResult> press(std::string name, json args) {
    return std::async(std::launch::async,
                      [this, name = std::move(name), args = std::move(args)] { return call(name, args); });
  }

  std::mutex mutex;  // guards sinks
  // Shared with the runs, so a log can still be read here after its run has dropped the sink.
  std::vector<std::shared_ptr<test::MemorySinkLog>> sinks;
};

// Regression: a second start while a batch waited for places started a second wait over the same
// jobs, so each was converted twice (m.mp4 and m_1.mp4) or restarted while it ran. Now a job
// already waiting is not queued again; the settings a later press gives a job that has not started
// apply, and every job runs once.
TEST(BatchCommands, TwoStartsOverOneBatchConvertEachJobOnce) {
  struct Press {
    std::string command;
    // A function rather than a value, because the ids are not known until each row has added its
    // jobs.
    std::function<json(const std::vector<std::string>&)> args;  // from the ids in list order
  };
  const Press convert_all{"start_all_jobs", [](const std::vector<std::string>&) { return json(nullptr); }};
  // Start Convert with every row ticked; the page leaves the running first row out.
  const Press start_ticked{"start_jobs", [](const std::vector<std::string>& ids) {
                             // With ids m0, m1, m2 this sends m1 and m2.
                             return json{{"jobIds", std::vector<std::string>(ids.begin() + 1, ids.end())}};
                           }};
  const Press start_all_ids_one_twice{"start_jobs", [](const std::vector<std::string>& ids) {
                                        std::vector<std::string> twice = ids;
                                        // With ids m0, m1, m2 this sends m0, m1, m2, m1, so one
                                        // call names the same job twice.
                                        twice.push_back(ids[1]);
                                        return json{{"jobIds", twice}};
                                      }};
  struct Row {
    std::string name;
    Press first, second;
  };
  const Row rows[] = {
      {"Convert All twice", convert_all, convert_all},
      {"Convert All, then Start Convert", convert_all, start_ticked},
      {"Start Convert with an id twice, then Convert All", start_all_ids_one_twice, convert_all},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Batch b;
    std::vector<std::string> ids;
    for (const char* name : {"m0.swf", "m1.swf", "m2.swf"}) {
      auto id = b.state.job_manager->add_job(b.movie(name), ConvertSettings{});
      ASSERT_TRUE(id) << id.error().display();
      ids.push_back(*id);
    }
    auto first = b.press(row.first.command, row.first.args(ids));
    // From here the order is known: the first job holds the single place and the other two wait
    // behind it. Pressing again earlier could meet a batch that had not begun.
    ASSERT_TRUE(b.first_run_writing());
    // The last job waits for its turn; the second press gives it another format.
    ConvertSettings gif;
    gif.output_format = OutputFormat::Gif;
    ASSERT_EQ(b.call("update_job_settings", {{"jobId", ids[2]}, {"settings", settings_json(gif)}})->text, "null");
    auto second = b.press(row.second.command, row.second.args(ids));
    // Time for the second press to take its list while the first job still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.release();
    EXPECT_EQ(first.get()->text, "null");
    EXPECT_EQ(second.get()->text, "null");
    // The two answers say that the start commands returned, not that the jobs are done, so
    // completion is polled for.
    ASSERT_TRUE(test::eventually([&] {
      auto rows = json::parse(b.call("get_jobs")->text);
      return std::all_of(rows.begin(), rows.end(), [](const json& r) { return r["status"] == "Completed"; });
    }));
    b.state.job_manager->shutdown();  // every worker has ended: nothing more can start
    EXPECT_EQ(b.runs(), 3u);
    std::vector<std::string> outputs;
    for (const auto& e : std::filesystem::directory_iterator(b.dir.path() / "out"))
      outputs.push_back(e.path().filename().string());
    // Directory order is not fixed. A second conversion of a job would show as an extra name such
    // as m1_1.mp4, and m2.gif shows that the format set while it waited was used.
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"m0.mp4", "m1.mp4", "m2.gif"}));
    // Three runs in total could also be one job twice and another not at all, so each job is
    // checked by itself.
    for (const auto& id : ids) EXPECT_EQ(test::JobManagerPeer(*b.state.job_manager).current_generation(id), 1u);
  }
}

TEST(BatchCommands, AnswersExactly) {
  Commands c;
  EXPECT_EQ(c.call("get_batch_status")->text,
            R"({"completed_jobs":0,"failed_jobs":0,"is_running":false,"pending_jobs":0,"total_jobs":0})");
  // Starting an empty batch is no error; it answers the same message with counts of 0.
  EXPECT_EQ(c.call("start_batch")->text, R"({"message":"Batch processing started","pending_jobs":0,"total_jobs":0})");
  const std::string file = c.movie("m.swf");
  EXPECT_EQ(c.call("add_batch_job", {{"path", file}, {"settings", settings_json()}})->text, "\"batch_0\"");
  // A folder is accepted as a path too: what is checked is that it exists. Ids count up from
  // batch_0.
  EXPECT_EQ(c.call("add_batch_job", {{"path", c.dir.path().string()}, {"settings", settings_json()}})->text,
            "\"batch_1\"");
  const std::string missing = (c.dir.path() / "none.swf").string();
  // The refused path adds no entry, so the next start still counts two.
  EXPECT_EQ(c.call("add_batch_job", {{"path", missing}, {"settings", settings_json()}}).error(),
            "System error: File not found: " + missing);
  EXPECT_EQ(c.call("start_batch")->text, R"({"message":"Batch processing started","pending_jobs":2,"total_jobs":2})");
  EXPECT_EQ(c.call("cancel_batch")->text, "null");
  EXPECT_EQ(c.call("clear_batch_completed")->text, "null");
  // Cancelling and clearing completed entries leave both pending ones in the list.
  EXPECT_EQ(c.call("get_batch_status")->text,
            R"({"completed_jobs":0,"failed_jobs":0,"is_running":false,"pending_jobs":2,"total_jobs":2})");
  // The expected text is built with the JSON library too, so keys are sorted and paths escaped
  // just as in the answer.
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
