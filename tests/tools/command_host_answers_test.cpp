// Answers of command_host that need no run: argument errors of every command that takes
// arguments, the exact answer lines of the fixed-answer commands, and the analysis commands
// against swf_inspect over the corpus.
#include "commands/command_set.h"
#include "model/json.h"
#include "model/record_json.h"
#include "support/command_host_session.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives a running command host through its request lines and compares what comes back with
// expectations built in the test process or by swf_inspect. For argument errors, a table of
// commands and parameter kinds is expanded into bad requests, and the helpers give, per kind, a
// decodable value, a value of the wrong type and the refusal text expected for it. Requests are
// paired with answers by id, so a batch can be sent before the first answer is read.
enum class Kind { Text, Texts, Bytes, ConvertSettings, AppSettings };

struct Param {
  const char* key;
  Kind kind;
};

// The order of params matters: the test expects the host to check them in this order, and fills
// those before the one under test with good values.
struct CommandArgs {
  const char* command;
  std::vector<Param> params;
};

// A value of the kind that decodes (and names nothing that exists).
json good(Kind kind) {
  switch (kind) {
    case Kind::Text: return "no-such-thing";
    case Kind::Texts: return json::array({"no-such-thing"});
    case Kind::Bytes: return json::array({70, 87, 83});
    case Kind::ConvertSettings: return json::parse(*convert_settings_to_json(ConvertSettings{}));
    case Kind::AppSettings: return json::parse(*settings_to_json(AppSettings{}));
  }
  return nullptr;
}

// Why a value of the wrong shape is refused, as the argument decoding words it.
std::string why(Kind kind, const json& sent) {
  // Strings are reported only as "a string", other values as their JSON text: true sent for a Text
  // gives "expected a string, got true", while "5" sent for Texts ends in "got a string".
  const std::string got = sent.is_string() ? "a string" : sent.dump();
  switch (kind) {
    case Kind::Text: return "expected a string, got " + got;
    case Kind::Texts: return "expected an array of strings, got " + got;
    case Kind::Bytes: return "expected an array of integers from 0 to 255, got " + got;
    // The records' own reader words these; its texts are pinned with the reader.
    case Kind::ConvertSettings: return convert_settings_from_json(sent).error();
    // The error is taken without a check, so sent must be a value the reader refuses; the test
    // passes only a string, 1.5 and -1 to the settings kinds.
    case Kind::AppSettings: return app_settings_from_json(sent).error();
  }
  return {};
}

// A value of another JSON type than the argument's.
json wrong_type(Kind kind) { return kind == Kind::Text ? json(true) : json("5"); }

// Each of the 19 parameters is tried missing and with three wrong values, and the three list
// parameters also with one bad element: 19 * 4 + 3 = 79 requests.
TEST(CommandHostAnswers, EveryArgumentErrorIsRefusedWithItsNameBeforeTheCommandRuns) {
  test::HostHome home{AppSettings{}};
  test::CommandHostSession host(KESTREL_COMMAND_HOST);
  const std::vector<CommandArgs> table = {
      {"add_files", {{"paths", Kind::Texts}}},
      {"add_folder", {{"path", Kind::Text}}},
      {"add_swf_from_url", {{"url", Kind::Text}}},
      {"get_job_detail", {{"jobId", Kind::Text}}},
      {"remove_job", {{"jobId", Kind::Text}}},
      {"update_job_settings", {{"jobId", Kind::Text}, {"settings", Kind::ConvertSettings}}},
      {"start_job", {{"jobId", Kind::Text}}},
      {"start_jobs", {{"jobIds", Kind::Texts}}},
      {"pause_job", {{"jobId", Kind::Text}}},
      {"resume_job", {{"jobId", Kind::Text}}},
      {"cancel_job", {{"jobId", Kind::Text}}},
      {"get_swf_info", {{"path", Kind::Text}}},
      {"analyze_swf", {{"path", Kind::Text}}},
      {"analyze_swf_bytes", {{"data", Kind::Bytes}}},
      {"save_settings", {{"settings", Kind::AppSettings}}},
      {"add_batch_job", {{"path", Kind::Text}, {"settings", Kind::ConvertSettings}}},
      {"install_app_update", {{"downloadUrl", Kind::Text}}},
  };
  struct Sent {
    std::string what;
    int id;
    std::string error;
  };
  std::vector<Sent> sent;
  for (const CommandArgs& c : table) {
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      const Param& p = c.params[i];
      // The arguments before this one are good; a later one is left out, since the first
      // failing argument decides.
      json args = json::object();
      // For the settings of add_batch_job this puts a good path in first. For its path nothing is
      // put in, and the error must name path although settings is missing too.
      for (std::size_t j = 0; j < i; ++j) args[c.params[j].key] = good(c.params[j].kind);
      const std::string prefix = fmt::format("Invalid argument \"{}\" of command \"{}\": ", p.key, c.command);
      // Must come before the loop below, which puts the key into args.
      sent.push_back(
          {fmt::format("{} without {}", c.command, p.key), host.send(c.command, args), prefix + "the key is missing"});
      // No kind accepts a fraction or a negative number, so these two serve for all of them.
      for (const json& bad : {wrong_type(p.kind), json(1.5), json(-1)}) {
        args[p.key] = bad;
        sent.push_back(
            {fmt::format("{} {}", c.command, args.dump()), host.send(c.command, args), prefix + why(p.kind, bad)});
      }
      // Inside a list, a bad element is named by its position.
      if (p.kind == Kind::Texts || p.kind == Kind::Bytes) {
        // The first element is valid, so the error must name the second one, counted from 0.
        args[p.key] = json::array({p.kind == Kind::Texts ? json("a") : json(1), -1});
        const std::string list = p.kind == Kind::Texts ? "an array of strings" : "an array of integers from 0 to 255";
        sent.push_back({fmt::format("{} {}", c.command, args.dump()), host.send(c.command, args),
                        prefix + "expected " + list + ", element 1 is -1"});
      }
    }
  }
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.what);
    // Whole objects are compared, so an additional key in the answer fails as well.
    EXPECT_EQ(host.answer(s.id), json({{"id", s.id}, {"ok", false}, {"error", s.error}}));
  }
  // Nothing of any refused command happened.
  EXPECT_EQ(host.value("get_jobs"), json::array());
  EXPECT_EQ(host.value("get_batch_jobs"), json::array());
  EXPECT_EQ(host.value("get_settings"), json::parse(*settings_to_json(AppSettings::load())));
  EXPECT_TRUE(host.stray_lines().empty());
}

// The answer lines carry the command's JSON text byte for byte (key order included).
TEST(CommandHostAnswers, FixedAnswersArriveByteForByte) {
  test::HostHome home{AppSettings{}};
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  commands::AppState state{AppSettings{}};
  std::string lines;
  {
    // The child is spawned directly because the raw output is needed: comparing parsed JSON would
    // hide differences in spacing and key order.
    auto child = platform::spawn({.program = KESTREL_COMMAND_HOST,
                                  .args = {},
                                  .stdin_mode = platform::Stdio::Pipe,
                                  .stdout_mode = platform::Stdio::Capture});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->take_stdin().write_all(R"({"id":1,"cmd":"get_output_formats"})"
                                              "\n"
                                              R"({"id":2,"cmd":"get_batch_status"})"
                                              "\n"));
    auto out = child->wait_with_output(std::chrono::seconds(60));
    ASSERT_TRUE(out);
    lines = out->stdout_bytes;
  }
  std::vector<std::string> answers;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) answers.push_back(line);
  // Makes the check independent of the order of arrival. Sorting as text is enough for ids of one
  // digit; an id of 10 would sort before 2.
  std::ranges::sort(answers);
  ASSERT_EQ(answers.size(), 2u) << lines;
  // The registry's text is spliced in unparsed, so the host must pass it on unchanged.
  EXPECT_EQ(answers[0],
            R"({"id":1,"ok":true,"value":)" + registry.run("get_output_formats", nullptr, state)->value().text + "}");
  EXPECT_EQ(
      answers[1],
      R"({"id":2,"ok":true,"value":{"completed_jobs":0,"failed_jobs":0,"is_running":false,"pending_jobs":0,"total_jobs":0}})");
}

TEST(CommandHostAnswers, AnalysisOfEveryCorpusMovieEqualsSwfInspect) {
  test::HostHome home{AppSettings{}};
  std::vector<std::string> movies;
  for (const auto& e : fs::recursive_directory_iterator(test::corpus_dir() / "swf")) {
    if (e.is_regular_file() && e.path().extension() == ".swf") movies.push_back(e.path().string());
  }
  // Directory iteration has no specified order; sorting keeps runs comparable.
  std::ranges::sort(movies);
  // Stops an empty or nearly empty corpus from passing with nothing compared.
  ASSERT_GT(movies.size(), 50u);
  auto inspect = platform::run({.program = KESTREL_SWF_INSPECT,
                                .args =
                                    [&] {
                                      std::vector<std::string> args{"analyze"};
                                      args.insert(args.end(), movies.begin(), movies.end());
                                      return args;
                                    }(),
                                .stdout_mode = platform::Stdio::Capture});
  ASSERT_TRUE(inspect && inspect->status.success());
  std::istringstream reports(inspect->stdout_bytes);
  test::CommandHostSession host(KESTREL_COMMAND_HOST);
  std::vector<int> ids;
  // ids[i] belongs to movies[i], the same index that pairs a movie with its report line below.
  for (const std::string& movie : movies) ids.push_back(host.send("analyze_swf", {{"path", movie}}));
  std::size_t analysed = 0;
  for (std::size_t i = 0; i < movies.size(); ++i) {
    SCOPED_TRACE(movies[i]);
    std::string line;
    // Reports carry no id here and are matched by position, one line per movie, so a missing line
    // ends the test.
    ASSERT_TRUE(std::getline(reports, line));
    const json expected = json::parse(line);
    // Not const, because the lookups below then yield null for an absent key, which fails the
    // comparison; on a const object such a lookup is undefined.
    json answer = host.answer(ids[i]);
    if (expected.contains("error")) {
      EXPECT_EQ(answer["error"], "SWF parse error: " + expected["error"].get<std::string>());
    } else {
      EXPECT_EQ(answer["value"], expected);
      ++analysed;
    }
  }
  // Without this the test would pass if both programs refused every movie.
  EXPECT_GT(analysed, 40u);
}

}  // namespace
}  // namespace kestrel
