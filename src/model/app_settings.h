#pragma once
// The persisted application settings and the settings store (kestrel/kestrel.json in the
// roaming application-data folder).

#include "model/app_error.h"
#include "model/convert_settings.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

struct AppSettings {
  std::filesystem::path output_dir;  // where converted files go when a job names no folder
  OutputFormat default_format = OutputFormat::Mp4;
  std::uint8_t default_quality = 80;
  std::uint64_t max_concurrent_jobs = 1;             // taken as stored; the job manager treats 0 as 1
  std::optional<std::filesystem::path> ffmpeg_path;  // none: the usual search
  std::vector<std::filesystem::path> recent_files;
  std::optional<std::filesystem::path> last_import_dir;

  bool operator==(const AppSettings&) const = default;

  // The defaults: output folder under Videos, else Documents, else ".", looked up anew each call.
  static AppSettings defaults();
  // Never fails: any fault gives the defaults. Migrates the old output folder name.
  static AppSettings load();
  // Writes the whole record atomically; concurrent saves do not interleave.
  Status save() const;
  // Saves only what this instance changed, on top of the file as it stands (another instance may
  // have saved since): the fields in which `next` differs from `base`, the record this instance
  // last read from or wrote to the file, replace those of the file's record, and the rest of the
  // file is kept. A missing or unusable file counts as holding `next`. Saves of all instances
  // take one lock, so none reads the file while another writes it. Answers the record written.
  static Result<AppSettings> save_changes(const AppSettings& base, const AppSettings& next);
  AppSettings clone() const { return *this; }
};

// The settings file's path; none when the roaming folder cannot be obtained.
std::optional<std::filesystem::path> settings_path();

// The compact JSON text of the record, or the writer's message.
std::expected<std::string, std::string> settings_to_json(const AppSettings& settings);

}  // namespace kestrel
