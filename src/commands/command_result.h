#pragma once
// What a command answers: its value as JSON text, or the failure text the page receives as the
// rejection of its call.

#include "model/app_error.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace kestrel::commands {

// A command's value, already written as JSON text (a record's writer keeps its declared key
// order; a generic value writes its keys in ascending byte order).
struct JsonAnswer {
  std::string text;
  bool operator==(const JsonAnswer&) const = default;
};

using CommandResult = std::expected<JsonAnswer, std::string>;

// The answer of a command that has no value: JSON null.
CommandResult answer_null();
// A value assembled at run time; a value that cannot be written fails with the writer's message.
CommandResult answer_json(const nlohmann::json& value);
// The text of a record writer, or the writer's message as the failure.
CommandResult answer_text(std::expected<std::string, std::string> text);
// An AppError failure, as its display text.
CommandResult fail(const AppError& error);

}  // namespace kestrel::commands
