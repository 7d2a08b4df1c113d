#pragma once
// Decoding a command's arguments. Each argument is looked up by its camelCase key in the JSON
// object of the call and decoded into its type; a missing key or a value of the wrong type gives
// one text that names the key and the command, before the command's body runs.

#include "model/app_settings.h"
#include "model/convert_settings.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrel::commands {

template <class T>
using ArgResult = std::expected<T, std::string>;

// Each takes the call's arguments (an object; anything else holds no keys), the key and the
// command's name for the error text.
ArgResult<std::string> arg_string(const nlohmann::json& args, std::string_view key, std::string_view command);
ArgResult<std::vector<std::string>> arg_strings(const nlohmann::json& args, std::string_view key,
                                                std::string_view command);
// A JSON integer from 0 to 4294967295; fractions, negative numbers and larger ones are refused.
ArgResult<std::uint32_t> arg_u32(const nlohmann::json& args, std::string_view key, std::string_view command);
// A JSON array of integers from 0 to 255.
ArgResult<std::vector<std::uint8_t>> arg_bytes(const nlohmann::json& args, std::string_view key,
                                               std::string_view command);
ArgResult<ConvertSettings> arg_convert_settings(const nlohmann::json& args, std::string_view key,
                                                std::string_view command);
ArgResult<AppSettings> arg_app_settings(const nlohmann::json& args, std::string_view key, std::string_view command);

// The decoder for a parameter type, so that a command is declared with its typed parameters.
template <class T>
ArgResult<T> decode_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
  if constexpr (std::is_same_v<T, std::string>) {
    return arg_string(args, key, command);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return arg_strings(args, key, command);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return arg_u32(args, key, command);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return arg_bytes(args, key, command);
  } else if constexpr (std::is_same_v<T, ConvertSettings>) {
    return arg_convert_settings(args, key, command);
  } else {
    static_assert(std::is_same_v<T, AppSettings>, "no decoder for this argument type");
    return arg_app_settings(args, key, command);
  }
}

}  // namespace kestrel::commands
