/*
 * Turns one member of a call's JSON arguments into a typed value, or into an error text in one
 * common wording. Each decoder finds the key first, then tests the JSON kind before converting,
 * because the library's get throws on a mismatch while failures here are returned as values. Lists
 * are checked element by element and fail as a whole at the first bad one. The two settings
 * decoders hand the value to the model's own reader and wrap its error.
 */
#include "commands/command_args.h"

#include "model/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace kestrel::commands {
namespace {

std::string invalid(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("Invalid argument \"{}\" of command \"{}\": {}", key, command, why);
}

// A short description of what was sent: numbers and literals as written, containers and texts by
// kind only, so an error text never repeats a large or private value.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::null: return "null";
    default: return value.dump();
  }
}

// The value under `key`, or the error for a missing key.
ArgResult<const nlohmann::json*> lookup(const nlohmann::json& args, std::string_view key, std::string_view command) {
  if (!args.is_object()) {
    // A call sent without arguments arrives as null and reads as a missing key; an array, text or
    // number in place of the object gets its own message.
    if (args.is_null()) return std::unexpected(invalid(key, command, "the key is missing"));
    return std::unexpected(invalid(key, command, "the arguments are not a JSON object"));
  }
  auto it = args.find(key);
  // A key that is present with the value null counts as found, so the basic decoders report it as
  // a wrong type ("got null"), not as missing.
  if (it == args.end()) return std::unexpected(invalid(key, command, "the key is missing"));
  // Points into args without copying, so the result is good only while args lives unchanged.
  return &*it;
}

// The value as a non-negative integer, or none. The unsigned test must come first:
// is_number_integer is also true for unsigned values, and one above the signed 64-bit range would
// not survive the signed read. A signed 7 gives 7; -1 gives none, and so does 2.0, which is stored
// as a floating-point number.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Shared path for whole records: Read takes the JSON value and returns an expected whose error is
// text, which becomes the reason after the key and command names.
template <class T, class Read>
ArgResult<T> record(const nlohmann::json& args, std::string_view key, std::string_view command, Read read) {
  auto value = lookup(args, key, command);
  if (!value) return std::unexpected(value.error());
  auto decoded = read(**value);
  if (!decoded) return std::unexpected(invalid(key, command, decoded.error()));
  return std::move(*decoded);
}

}  // namespace

ArgResult<std::string> arg_string(const nlohmann::json& args, std::string_view key, std::string_view command) {
  auto value = lookup(args, key, command);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string())
    return std::unexpected(invalid(key, command, "expected a string, got " + describe(**value)));
  return (*value)->get<std::string>();
}

ArgResult<std::vector<std::string>> arg_strings(const nlohmann::json& args, std::string_view key,
                                                std::string_view command) {
  auto value = lookup(args, key, command);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array())
    return std::unexpected(invalid(key, command, "expected an array of strings, got " + describe(**value)));
  std::vector<std::string> out;
  out.reserve((*value)->size());
  for (std::size_t i = 0; i < (*value)->size(); ++i) {
    const auto& element = (**value)[i];
    // Elements are counted from 0 in the error: for ["a", 5] the text ends in "element 1 is 5".
    if (!element.is_string())
      return std::unexpected(
          invalid(key, command, fmt::format("expected an array of strings, element {} is {}", i, describe(element))));
    out.push_back(element.get<std::string>());
  }
  return out;
}

ArgResult<std::uint32_t> arg_u32(const nlohmann::json& args, std::string_view key, std::string_view command) {
  auto value = lookup(args, key, command);
  if (!value) return std::unexpected(value.error());
  auto number = whole_number(**value);
  // The range is tested on the 64-bit value, before narrowing: 4294967296 would otherwise wrap to
  // 0 in the cast.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(invalid(key, command, "expected an integer from 0 to 4294967295, got " + describe(**value)));
  return static_cast<std::uint32_t>(*number);
}

ArgResult<std::vector<std::uint8_t>> arg_bytes(const nlohmann::json& args, std::string_view key,
                                               std::string_view command) {
  auto value = lookup(args, key, command);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array())
    return std::unexpected(
        invalid(key, command, "expected an array of integers from 0 to 255, got " + describe(**value)));
  std::vector<std::uint8_t> out;
  out.reserve((*value)->size());
  for (std::size_t i = 0; i < (*value)->size(); ++i) {
    const auto& element = (**value)[i];
    auto number = whole_number(element);
    // Tested before the cast to a byte, which would turn 256 into 0. The list [0, 255, 256] is
    // refused with "element 2 is 256", and the two good bytes are dropped.
    if (!number || *number > 255)
      return std::unexpected(
          invalid(key, command,
                  fmt::format("expected an array of integers from 0 to 255, element {} is {}", i, describe(element))));
    out.push_back(static_cast<std::uint8_t>(*number));
  }
  return out;
}

ArgResult<ConvertSettings> arg_convert_settings(const nlohmann::json& args, std::string_view key,
                                                std::string_view command) {
  return record<ConvertSettings>(args, key, command, convert_settings_from_json);
}

ArgResult<AppSettings> arg_app_settings(const nlohmann::json& args, std::string_view key, std::string_view command) {
  return record<AppSettings>(args, key, command, app_settings_from_json);
}

}  // namespace kestrel::commands
