// command_host: drives the program's commands from the terminal. Reads one JSON request per line
// on standard input,
//   {"id": any JSON value, "cmd": "name", "args": {…}}     ("args" may be left out)
// dispatches each at once, concurrently, through the program's dispatcher, and answers each with
// one line on standard output, in the order the commands finish:
//   {"id":…,"ok":true,"value":…}   or   {"id":…,"ok":false,"error":"…"}
// A line that is not such a request is answered with "id" null (or its id) and an error. At the
// end of the input it waits for every running command and exits.
#include "app/dispatcher.h"
#include "app/startup.h"
#include "platform/process.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using namespace kestrel;

// Lines longer than this are refused, so one request cannot take all memory.
constexpr std::size_t kMaxLineBytes = 512u * 1024 * 1024;

std::mutex g_output;  // one answer line at a time

void answer(const std::string& id_json, const commands::CommandResult& result) {
  // The envelope starts with "{"; the id goes in front of its members.
  std::string line = "{\"id\":" + id_json + "," + app::reply_envelope(result).substr(1) + "\n";
  std::lock_guard lock(g_output);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

int main() {
  platform::ignore_sigpipe();
  std::ios::sync_with_stdio(false);
  auto state = app::build_app_state();
  {
    app::Dispatcher dispatcher(*state);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (line.size() > kMaxLineBytes) {
        answer("null", std::unexpected(std::string("Request line too long")));
        continue;
      }
      auto request = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!request.is_object()) {
        answer("null", std::unexpected(std::string("Request is not a JSON object")));
        continue;
      }
      const std::string id = request.contains("id") ? dump(request["id"]) : "null";
      auto cmd = request.find("cmd");
      if (cmd == request.end() || !cmd->is_string()) {
        answer(id, std::unexpected(std::string("Request has no \"cmd\" string")));
        continue;
      }
      nlohmann::json args = request.contains("args") ? std::move(request["args"]) : nlohmann::json();
      dispatcher.call(cmd->get<std::string>(), std::move(args),
                      [id](const commands::CommandResult& result) { answer(id, result); });
    }
    // End of input: runs are cancelled and their encoders killed (start waits stop waiting), every
    // command answers, then the run workers are joined, so nothing is left running.
    state->job_manager->begin_shutdown();
    dispatcher.wait_idle();
    state->job_manager->shutdown();
  }
  return 0;
}
