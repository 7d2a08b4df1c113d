/*
 * Runs the movie analysis commands through a registry, as a caller with JSON arguments would, and
 * compares their answers. Each test gets a fresh registry and state from the fixture. Corpus
 * movies serve the good cases, where a path and the same bytes must give one report, and made-up
 * paths and byte lists serve the failures.
 */
#include "commands/analysis_commands.h"

#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace kestrel::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class AnalysisCommands : public ::testing::Test {
 protected:
  void SetUp() override { register_analysis_commands(registry_); }

  // An unregistered name gives an empty optional. It is recorded as a test failure and turned into
  // an error result, so callers have a CommandResult to look at either way.
  CommandResult run(std::string_view name, const json& args) {
    std::optional<CommandResult> r = registry_.run(name, args, state_);
    EXPECT_TRUE(r.has_value()) << name;
    return r.value_or(std::unexpected(std::string("not registered")));
  }

  std::vector<fs::path> corpus_movies() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(test::corpus_dir() / "swf")) {
      // Files of 512 KiB and more are left out, since each byte of a movie becomes a JSON number
      // of its own in the bytes call.
      if (e.path().extension() == ".swf" && e.file_size() < 512 * 1024) out.push_back(e.path());
    }
    // Directory iteration has no fixed order; sorting makes front() the same movie on each run
    // over the same corpus.
    std::ranges::sort(out);
    return out;
  }

  CommandRegistry registry_;
  AppState state_{AppSettings::defaults()};
};

json bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string s{std::istreambuf_iterator<char>(in), {}};
  json array = json::array();
  // The unsigned type matters: byte 0xFF must become 255, where a signed char would give -1.
  for (const unsigned char c : s) array.push_back(c);
  return array;
}

TEST_F(AnalysisCommands, PathAndBytesGiveTheSameReportForEveryCorpusMovie) {
  const std::vector<fs::path> movies = corpus_movies();
  // Without this floor an empty corpus would let the loop below pass with nothing compared.
  ASSERT_GT(movies.size(), 20u);
  for (const fs::path& movie : movies) {
    SCOPED_TRACE(movie.string());
    const CommandResult by_path = run("analyze_swf", {{"path", movie.string()}});
    const CommandResult by_bytes = run("analyze_swf_bytes", {{"data", bytes_of(movie)}});
    ASSERT_EQ(by_path.has_value(), by_bytes.has_value());
    if (!by_path) {
      EXPECT_EQ(by_path.error().rfind("SWF parse error: ", 0), 0u) << by_path.error();
      continue;
    }
    EXPECT_EQ(by_path->text, by_bytes->text);
    const json report = json::parse(by_path->text);
    for (const char* key : {"score", "content_type", "recommended_mode", "supported", "warnings", "unsupported",
                            "stats", "is_convertible", "summary"}) {
      EXPECT_TRUE(report.contains(key)) << key;
    }
  }
}

TEST_F(AnalysisCommands, FailureTexts) {
  test::TempDir tmp;
  const std::string missing = (tmp.path() / "no such.swf").string();
  struct Row {
    std::string command;
    json args;
    std::string error_prefix;
  };
  const std::vector<Row> rows = {
      {"analyze_swf", {{"path", missing}}, "System error: File not found: " + missing},
      {"analyze_swf", {{"path", tmp.path().string()}}, "SWF parse error: Failed to read file: "},
      {"analyze_swf_bytes", {{"data", json::array()}}, "SWF parse error: "},
      {"analyze_swf_bytes", {{"data", {'f', 'w', 's', 1, 2, 3, 4, 5, 6}}}, "SWF parse error: "},
      {"analyze_swf_bytes", {{"data", {1, 2, 256}}}, "Invalid args"},
      {"get_swf_info", {{"path", missing}}, "SWF parse error: Failed to read file: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args.dump());
    const CommandResult r = run(row.command, row.args);
    ASSERT_FALSE(r);
    // This prefix is a marker for the row with 256, one past the largest byte: there the error
    // need only name the argument "data".
    if (row.error_prefix == "Invalid args") {
      EXPECT_NE(r.error().find("data"), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error().substr(0, row.error_prefix.size()), row.error_prefix) << r.error();
    }
  }
}

TEST_F(AnalysisCommands, InfoOfTheSameFileDiffersOnlyInItsId) {
  const fs::path movie = corpus_movies().front();
  const CommandResult a = run("get_swf_info", {{"path", movie.string()}});
  const CommandResult b = run("get_swf_info", {{"path", movie.string()}});
  ASSERT_TRUE(a && b);
  json ja = json::parse(a->text), jb = json::parse(b->text);
  EXPECT_NE(ja["id"], jb["id"]);
  // The ids have been shown to differ, so they are taken out and the rest is compared as a whole.
  ja.erase("id");
  jb.erase("id");
  EXPECT_EQ(ja, jb);
  EXPECT_EQ(ja["file_path"], movie.string());
}

}  // namespace
}  // namespace kestrel::commands
