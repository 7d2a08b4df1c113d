#pragma once
// The command dispatcher: the one door through which the page reaches the named commands. A
// known name starts the command as a task of its own and answers later through the reply; an
// unknown name is not handled. Names match exactly (same bytes, no trimming, no other case).

#include "commands/command_registry.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kestrel::app {

// "Command <name> not found": the rejection of a name that no command has.
std::string command_not_found(std::string_view name);

// The envelope the page unwraps: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string reply_envelope(const commands::CommandResult& result);

// Runs each task on a thread of its own and joins every one before it goes away, so commands
// that wait (a download, a preview request) never hold up one another.
class TaskRunner {
 public:
  TaskRunner() = default;
  ~TaskRunner() { wait_all(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void spawn(std::move_only_function<void()> task);
  // Returns once every task spawned so far has ended.
  void wait_all();

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void join_finished_locked();

  std::mutex mutex_;  // guards tasks_
  std::list<Task> tasks_;
};

class Dispatcher {
 public:
  using Reply = std::function<void(const commands::CommandResult&)>;

  // Every command of the program, answering against `state`, which must outlive the dispatcher.
  explicit Dispatcher(commands::AppState& state);
  Dispatcher(commands::CommandRegistry registry, commands::AppState& state);
  // Waits for the running commands.
  ~Dispatcher() = default;

  // Starts the named command with the JSON text of its arguments (empty: none) and returns true;
  // `reply` is then called exactly once, on the command's thread. Returns false for an unknown
  // name without calling `reply`. Text that is not JSON counts as arguments that hold no keys.
  bool invoke_handler(std::string name, std::string args_json, Reply reply);
  bool invoke_handler(std::string name, nlohmann::json args, Reply reply);
  // invoke_handler, with an unknown name answered by `reply` as "Command <name> not found".
  void call(std::string name, std::string args_json, Reply reply);
  void call(std::string name, nlohmann::json args, Reply reply);

  // Returns once every command started so far has answered.
  void wait_idle() { tasks_.wait_all(); }

  const commands::CommandRegistry& registry() const { return registry_; }

 private:
  commands::CommandRegistry registry_;
  commands::AppState& state_;
  TaskRunner tasks_;  // last: joined before the registry goes
};

// The program's whole command table.
commands::CommandRegistry program_commands();

}  // namespace kestrel::app
