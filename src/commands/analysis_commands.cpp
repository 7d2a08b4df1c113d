/*
 * Registers three commands that look at a movie and answer at once: one probes its header, the
 * other two run the full analysis, on a path or on bytes sent in the call. Both analyses finish in
 * one shared helper, so their reports and failures take the same form. None of the handlers uses
 * the application state.
 */
#include "commands/analysis_commands.h"

#include "engine/movie/swf_analysis_report.h"
#include "engine/movie/swf_analyzer.h"
#include "engine/movie/swf_header_probe.h"
#include "model/record_json.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace kestrel::commands {
namespace {

namespace fs = std::filesystem;

CommandResult analysis_answer(const Result<SwfAnalysis>& report) {
  if (!report) return fail(report.error());
  // A report that cannot be written is a failure of the call, with the writer's message.
  return answer_json(analysis_to_value(*report));
}

}  // namespace

void register_analysis_commands(CommandRegistry& registry) {
  registry.add(
      "get_swf_info",
      [](AppState&, std::string path) -> CommandResult {
        const Result<SwfInfo> info = probe_swf(fs::path(path));
        if (!info) return fail(info.error());
        return answer_text(swf_info_to_json(*info));
      },
      Arg<std::string>{"path"});
  registry.add(
      "analyze_swf",
      [](AppState&, std::string path) -> CommandResult {
        // With an error code to fill, a failed lookup becomes a failed answer instead of an
        // exception. Only existence is tested: a directory passes and is left to the analyzer.
        std::error_code ec;
        const fs::file_status st = fs::status(fs::path(path), ec);
        if (ec || st.type() == fs::file_type::not_found) return fail(AppError::system("File not found: " + path));
        return analysis_answer(analyze_swf_file(fs::path(path)));
      },
      Arg<std::string>{"path"});
  registry.add(
      "analyze_swf_bytes",
      [](AppState&, std::vector<std::uint8_t> data) -> CommandResult {
        return analysis_answer(analyze_swf_data(data));
      },
      Arg<std::vector<std::uint8_t>>{"data"});
}

}  // namespace kestrel::commands
