#pragma once
// CommandHostSession: tools/command_host run as a child, spoken to over its standard streams one
// JSON line per request. Requests may overlap; each answer is kept under its id until asked for.
// The child's folders come from the environment at the time of the start (ScopedEnv).

#include "model/app_settings.h"
#include "platform/process.h"
#include "support/env.h"
#include "support/paths.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrel::test {

class CommandHostSession {
 public:
  // Starts the program; a failed start fails the running test.
  explicit CommandHostSession(const std::filesystem::path& program);
  // Ends the input and waits for the child (killing it when it does not end in time).
  ~CommandHostSession();
  CommandHostSession(const CommandHostSession&) = delete;
  CommandHostSession& operator=(const CommandHostSession&) = delete;

  // Sends one request and answers its id.
  int send(std::string_view cmd, const nlohmann::json& args = nullptr);
  // The whole answer line of request `id` ({"id":…,"ok":…,…}); a JSON null when none arrives
  // within `limit` (the running test fails then).
  nlohmann::json answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(120));
  nlohmann::json call(std::string_view cmd, const nlohmann::json& args = nullptr) { return answer(send(cmd, args)); }
  // The value of a successful call; fails the running test (and answers null) on an error.
  nlohmann::json value(std::string_view cmd, const nlohmann::json& args = nullptr);

  // Ends the input and waits for the child to exit; answers its exit status (none when it had to
  // be killed after `limit`).
  std::optional<platform::ExitStatus> finish(std::chrono::milliseconds limit = std::chrono::seconds(120));

  std::uint32_t pid() const { return pid_; }
  // Lines that were no answer to a request of ours (should stay empty).
  std::vector<std::string> stray_lines();

 private:
  void read_answers(platform::PipeReader out);

  std::optional<platform::Child> child_;
  std::uint32_t pid_ = 0;
  platform::PipeWriter in_;
  std::thread reader_;
  std::mutex mutex_;  // guards answers_, stray_ and ended_
  std::condition_variable arrived_;
  std::map<int, nlohmann::json> answers_;
  std::vector<std::string> stray_;
  bool ended_ = false;
  int next_id_ = 1;
};

// Folders of its own for a command_host child: HOME, the XDG folders and TMPDIR all below one
// temporary folder, and a settings file holding `settings` (whose output folder, when left
// empty, becomes out/ in that folder).
class HostHome {
 public:
  explicit HostHome(AppSettings settings);
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path out() const { return settings_.output_dir; }
  std::filesystem::path temp() const { return dir_.path() / "tmp"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  AppSettings settings_;
};

// Live processes whose parent is `parent` and, unless `name` is empty, whose command name (as
// /proc shows it) is `name`.
std::vector<std::uint32_t> children_of(std::uint32_t parent, std::string_view name = {});
// Whether a process with this id exists and has not ended (a zombie counts as ended).
bool process_alive(std::uint32_t pid);

}  // namespace kestrel::test
