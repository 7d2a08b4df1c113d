#pragma once
// JSON forms of the shared records. Writers give the text or the writer's message (a path that
// is not valid UTF-8); command answers are compact. Readers from text give the record or the
// reader's message, which names the field and what was expected. Both directions follow the
// field tables of model/record_fields.h.

#include "model/app_settings.h"
#include "model/convert_settings.h"
#include "model/job.h"
#include "model/json_writer.h"
#include "model/swf_info.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrel {

using JsonText = std::expected<std::string, std::string>;

// Writing a record into a larger text.
void write_json(JsonWriter& w, const CropConfig& crop);
void write_json(JsonWriter& w, const WatermarkConfig& watermark);
void write_json(JsonWriter& w, const TextWatermarkConfig& watermark);
void write_json(JsonWriter& w, const ConvertSettings& settings);
void write_json(JsonWriter& w, const SwfInfo& info);
void write_json(JsonWriter& w, const Job& job);
void write_json(JsonWriter& w, const JobSummary& row);
void write_json(JsonWriter& w, const PreviewFrame& frame);
void write_json(JsonWriter& w, const AppSettings& settings);

JsonText convert_settings_to_json(const ConvertSettings& settings);
JsonText swf_info_to_json(const SwfInfo& info);
JsonText swf_infos_to_json(std::span<const SwfInfo> infos);
JsonText job_to_json(const Job& job);
JsonText job_summaries_to_json(std::span<const JobSummary> rows);
JsonText preview_frame_to_json(const PreviewFrame& frame);
std::string job_status_to_json(JobStatus status);
// The settings file's form: pretty, two-blank indentation, no line break at the end.
JsonText settings_to_pretty_json(const AppSettings& settings);

// The settings file's text: one AppSettings, only blanks, tabs, CR and LF after it; a key given
// twice is an error.
std::expected<AppSettings, std::string> app_settings_from_text(std::string_view text);
// One OutputFormat from JSON text: a wire name as a string, or {"name": null}.
std::expected<OutputFormat, std::string> output_format_from_text(std::string_view text);

}  // namespace kestrel
