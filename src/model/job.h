#pragma once
// Conversion jobs as the job manager, the preview service and the front end see them.

#include "model/convert_settings.h"
#include "model/swf_info.h"
#include "model/wire_name.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// Running and Paused are the active states: a run of the job is in flight.
enum class JobStatus : std::uint8_t { Pending, Running, Paused, Completed, Failed, Cancelled };
inline constexpr std::array<std::string_view, 6> kJobStatusNames = {"Pending",   "Running", "Paused",
                                                                    "Completed", "Failed",  "Cancelled"};
template <>
inline std::span<const std::string_view> wire_names<JobStatus>() {
  return kJobStatusNames;
}

inline bool is_active(JobStatus s) { return s == JobStatus::Running || s == JobStatus::Paused; }

struct Job {
  std::string id;  // the movie info's id
  SwfInfo swf_info;
  ConvertSettings settings;
  std::filesystem::path output_path;
  JobStatus status = JobStatus::Pending;
  std::uint32_t progress = 0;  // percent, 0 to 100
  std::uint32_t current_frame = 0;
  std::uint32_t total_frames = 0;
  std::optional<std::string> error;         // why the last run did not complete
  std::optional<std::string> started_at;    // RFC 3339 local time
  std::optional<std::string> completed_at;  // RFC 3339 local time
  std::uint8_t compat_score = 0;
  bool is_convertible = false;
  std::string content_type;
  std::string compat_summary;
  bool operator==(const Job&) const = default;
};

// One row of the job list the front end polls.
struct JobSummary {
  std::string job_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0.0;
  JobStatus status = JobStatus::Pending;
  std::uint32_t progress = 0;
  std::uint32_t current_frame = 0;
  std::uint32_t total_frames = 0;
  std::optional<std::string> error;
  std::optional<std::filesystem::path> output_path;
  std::uint8_t compat_score = 0;
  bool is_convertible = false;
  std::string content_type;
  std::string compat_summary;
  bool operator==(const JobSummary&) const = default;
};

// The row of a job: a Completed job reads progress 100 and shows its output path; any other
// state shows no output path.
JobSummary summarize(const Job& job);

// One rendered preview frame.
struct PreviewFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame = 0;         // index of the rendered frame, from 0
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  bool operator==(const PreviewFrame&) const = default;
};

}  // namespace kestrel
