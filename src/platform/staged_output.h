#pragma once
// StagedOutput: an output file written under a temporary name beside its final one and renamed
// over the final name only once it is complete. Whatever ends the writing early (a failure, a
// cancel, a crash) leaves the final name as it was: the previous output, the user's own file, or
// nothing, never a partial file that looks finished. The temporary name keeps the final name's
// extension, so a program that picks its output format by extension (FFmpeg) picks the same one.

#include <filesystem>
#include <string_view>

#include "base/owned_path.h"
#include "platform/process.h"

namespace kestrel::platform {

// Temporary names of this program in an output folder: "_temp_output_{uuid}.{ext}" for outputs
// being written and "_temp_audio_{uuid}.wav" for a run's extracted sound.
inline constexpr std::string_view kTempOutputPrefix = "_temp_output_";
inline constexpr std::string_view kTempAudioPrefix = "_temp_audio_";

class StagedOutput {
 public:
  StagedOutput() = default;
  // Names "_temp_output_{uuid}{ext}" in the final path's folder; nothing is created yet.
  explicit StagedOutput(std::filesystem::path final_path);

  const std::filesystem::path& temp_path() const { return temp_.path(); }
  const std::filesystem::path& final_path() const { return final_; }

  // Renames the temporary file over the final name, replacing a file there. After a failure the
  // temporary file is removed and the final name is untouched.
  SysResult<void> commit();
  // Renames the temporary file to `path` only when nothing stands there: a name that is taken
  // (even one taken at the last moment) answers errc::file_exists and keeps the temporary file
  // for another name; any other failure removes it.
  SysResult<void> commit_as_new(const std::filesystem::path& path);
  // Removes the temporary file (also done when this goes away uncommitted).
  void discard() noexcept { temp_.remove(); }

 private:
  std::filesystem::path final_;
  OwnedPath temp_;
};

}  // namespace kestrel::platform
