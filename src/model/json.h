#pragma once
// Reading the shared records from a parsed JSON value (a command's arguments). Keys that name no
// field are skipped; an object's keys are visited in ascending byte order and the first failing
// key decides the error; a missing required field is reported only when every given key was read.
// Each record may also come as an array of its fields in declaration order.

#include "model/app_settings.h"
#include "model/convert_settings.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace kestrel {

std::expected<ConvertSettings, std::string> convert_settings_from_json(const nlohmann::json& value);
std::expected<AppSettings, std::string> app_settings_from_json(const nlohmann::json& value);

}  // namespace kestrel
