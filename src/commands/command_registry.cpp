/*
 * Stores commands by name and runs them, turning exceptions into failed answers. A call can come
 * in two steps: arrive takes the command's token on the calling thread, and run later passes that
 * token to the handler.
 */
#include "commands/command_registry.h"

#include "base/exception_boundary.h"

#include <nlohmann/json.hpp>

#include <cassert>

namespace kestrel::commands {

void CommandRegistry::add_raw(std::string name, Handler handler, Take take) {
  // On a repeated name emplace keeps the first entry. The assert is compiled out under NDEBUG,
  // which leaves both names unused.
  [[maybe_unused]] auto [it, added] = handlers_.emplace(std::move(name), Entry{std::move(handler), std::move(take)});
  assert(added && "a command name is registered twice");
}

bool CommandRegistry::contains(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

CommandRegistry::Arrival CommandRegistry::arrive(std::string_view name, AppState& state) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end() || !it->second.take) return {};
  return it->second.take(state);
}

std::optional<CommandResult> CommandRegistry::run(std::string_view name, const nlohmann::json& args, AppState& state,
                                                  Arrival arrival) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  // A handler reports failures as values; an exception here is a fault inside it, which must
  // answer the call rather than end the program.
  return at_boundary(
      [&]() -> std::optional<CommandResult> {
        // Must come before the handler, since one added with add_in_order dereferences its token
        // unchecked. Being inside the boundary, an exception from take is answered too.
        if (!arrival && it->second.take) arrival = it->second.take(state);
        return it->second.handler(args, state, arrival);
      },
      [name](const CaughtException& thrown) -> std::optional<CommandResult> {
        // Answered before the longer text below is put together, which would need more memory.
        if (thrown.out_of_memory()) return CommandResult(std::unexpected(thrown.text()));
        std::string text = "Internal error in command " + std::string(name);
        if (thrown.kind == CaughtException::Kind::Standard) text += ": " + thrown.what;
        return CommandResult(std::unexpected(std::move(text)));
      });
}

}  // namespace kestrel::commands
