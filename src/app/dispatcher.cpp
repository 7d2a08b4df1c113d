/*
 * Looks commands up by name and runs each on its own thread, handing the result to the caller's
 * reply. An invoke_handler overload checks the name, records the arrival on the calling thread,
 * then spawns a task that runs the command and replies. TaskRunner keeps the threads in a list
 * guarded by its mutex; finished ones are joined at the next spawn, the rest in wait_all.
 */
#include "app/dispatcher.h"

#include "app_update/update_check.h"
#include "app_update/update_download.h"
#include "base/exception_boundary.h"
#include "base/log.h"
#include "commands/command_set.h"

namespace kestrel::app {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string reply_envelope(const commands::CommandResult& result) {
  // The value is inserted as it stands, without quoting, so it must already be JSON text; the
  // error is plain text and is escaped by the library.
  if (result) return "{\"ok\":true,\"value\":" + result->text + "}";
  // Failure texts can carry paths that are not valid UTF-8; those bytes are replaced.
  return "{\"ok\":false,\"error\":" +
         nlohmann::json(result.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

void TaskRunner::join_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done.load(std::memory_order_acquire)) {
      // done is the last thing a task sets, so this join is short even though the mutex is held.
      // It must come before the erase: destroying a joinable std::thread ends the program.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskRunner::spawn(std::move_only_function<void()> task) {
  std::lock_guard lock(mutex_);
  join_finished_locked();
  // The thread keeps a reference to this slot. A std::list leaves its elements in place when
  // others are added or erased, which a vector would not.
  Task& slot = tasks_.emplace_back();
  slot.thread = std::thread([&slot, task = std::move(task)]() mutable {
    at_boundary(task, [](const CaughtException& thrown) {
      if (thrown.kind == CaughtException::Kind::Unknown) {
        log::error(log::targets::kRoot, "A command task failed");
      } else {
        log::error(log::targets::kRoot, "A command task failed: {}", thrown.text());
      }
    });
    slot.done.store(true, std::memory_order_release);
  });
}

// Must not be called from a task, which would then join its own thread. It loops because tasks may
// have been spawned during the joins, and returns when a pass finds the list empty.
void TaskRunner::wait_all() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      // splice moves the nodes without copying them, so the slot references held by running
      // threads stay valid.
      running.splice(running.end(), tasks_);
    }
    // Joined outside the lock: a running task may itself spawn another.
    for (auto& t : running) t.thread.join();
  }
}

commands::CommandRegistry program_commands() {
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  // The update commands live above the command layer, so they join the table here. Each answers
  // JSON text already written, or its failure as a plain message.
  auto answer = [](Result<std::string> r) -> commands::CommandResult {
    if (!r) return std::unexpected(r.error().message());
    return commands::JsonAnswer{std::move(*r)};
  };
  // Both stop when the program closes.
  registry.add("check_app_update_cmd", [answer](commands::AppState& state) {
    return answer(app_update::check_app_update_cmd(state.closing.token()));
  });
  registry.add(
      "install_app_update",
      [answer](commands::AppState& state, std::string url) {
        return answer(app_update::install_app_update(url, state.closing));
      },
      commands::Arg<std::string>{"downloadUrl"});
  return registry;
}

Dispatcher::Dispatcher(commands::AppState& state) : Dispatcher(program_commands(), state) {}

Dispatcher::Dispatcher(commands::CommandRegistry registry, commands::AppState& state)
    : registry_(std::move(registry)), state_(state) {}

bool Dispatcher::invoke_handler(std::string name, std::string args_json, Reply reply) {
  if (!registry_.contains(name)) return false;
  // Taken here, in the order the calls arrive, not on the command's thread.
  auto arrival = registry_.arrive(name, state_);
  tasks_.spawn([this, name = std::move(name), text = std::move(args_json), reply = std::move(reply), arrival] {
    nlohmann::json args;  // null: no arguments were sent
    // With exceptions off, malformed text yields a discarded value, distinct from the null that
    // stands for empty text.
    if (!text.empty()) args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // The result is passed by reference for the length of the call; a reply that needs it later
    // must copy it.
    reply(*registry_.run(name, args, state_, arrival));
  });
  return true;
}

bool Dispatcher::invoke_handler(std::string name, nlohmann::json args, Reply reply) {
  if (!registry_.contains(name)) return false;
  auto arrival = registry_.arrive(name, state_);
  tasks_.spawn([this, name = std::move(name), args = std::move(args), reply = std::move(reply), arrival] {
    reply(*registry_.run(name, args, state_, arrival));
  });
  return true;
}

void Dispatcher::call(std::string name, std::string args_json, Reply reply) {
  // Checked before invoke_handler, since that takes the reply by move and it would be gone after a
  // false return. This reply runs on the caller's thread, before call returns.
  if (!registry_.contains(name)) return reply(std::unexpected(command_not_found(name)));
  invoke_handler(std::move(name), std::move(args_json), std::move(reply));
}

void Dispatcher::call(std::string name, nlohmann::json args, Reply reply) {
  if (!registry_.contains(name)) return reply(std::unexpected(command_not_found(name)));
  invoke_handler(std::move(name), std::move(args), std::move(reply));
}

}  // namespace kestrel::app
