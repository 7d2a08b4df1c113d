#include "commands/command_registry.h"

#include <nlohmann/json.hpp>

#include "base/out_of_memory.h"

#include <cassert>
#include <exception>

namespace kestrel::commands {

void CommandRegistry::add_raw(std::string name, Handler handler, Take take) {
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

std::optional<CommandResult> CommandRegistry::run(std::string_view name, const nlohmann::json& args,
                                                  AppState& state, Arrival arrival) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  // A handler reports failures as values; an exception here is a fault inside it, which must
  // answer the call rather than end the program.
  try {
    if (!arrival && it->second.take) arrival = it->second.take(state);
    return it->second.handler(args, state, arrival);
  } catch (const std::bad_alloc&) {
    return CommandResult(std::unexpected(std::string(kOutOfMemoryText)));
  } catch (const std::exception& e) {
    return CommandResult(std::unexpected(std::string("Internal error in command ") + std::string(name) + ": " + e.what()));
  } catch (...) {
    return CommandResult(std::unexpected(std::string("Internal error in command ") + std::string(name)));
  }
}

}  // namespace kestrel::commands
