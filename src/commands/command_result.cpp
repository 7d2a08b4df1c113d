#include "commands/command_result.h"

#include <nlohmann/json.hpp>

namespace kestrel::commands {

CommandResult answer_null() { return JsonAnswer{"null"}; }

CommandResult answer_json(const nlohmann::json& value) {
  try {
    return JsonAnswer{value.dump()};
  } catch (const nlohmann::json::exception& e) {
    // Only text that is not valid UTF-8 makes the writer fail.
    return std::unexpected(std::string(e.what()));
  }
}

CommandResult answer_text(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return JsonAnswer{std::move(*text)};
}

CommandResult fail(const AppError& error) { return std::unexpected(error.display()); }

}  // namespace kestrel::commands
