#pragma once
// StagedOutput: an output file (or folder) written under a temporary name beside its final one
// and renamed to the final name only once it is complete. Whatever ends the writing early (a
// failure, a cancel, a crash) leaves the final name as it was: the previous output, the user's
// own file, or nothing, never a partial one that looks finished. The temporary name of a file
// keeps the final name's extension, so a program that picks its output format by extension
// (FFmpeg) picks the same one.

#include "base/owned_path.h"
#include "base/sys_result.h"

#include <filesystem>
#include <string_view>

namespace kestrel::platform {

// Temporary names of this program in an output folder: "_temp_output_{uuid}.{ext}" for outputs
// being written (a sequence folder: "_temp_output_{uuid}") and "_temp_audio_{uuid}.wav" for a
// run's extracted sound.
inline constexpr std::string_view kTempOutputPrefix = "_temp_output_";
inline constexpr std::string_view kTempAudioPrefix = "_temp_audio_";

// The free names tried after the final one: "{stem}_1{ext}" … for a file, "{name}_1" … for a
// folder, up to this number.
inline constexpr int kMaxFreeNameSuffix = 10000;

// Renames `from` to `to` only when nothing is at `to`; fails with file_exists otherwise (a folder
// is never renamed over an empty one either). The check and the rename are one step, so two
// processes never both take one name.
SysResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a file's bytes to a new file `to` (created, or truncated), with the system's own error
// for a write that fails (a full disk is "No space left on device"; the standard library's copy
// reports any short copy as an input/output error).
SysResult<void> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to);

class StagedOutput {
 public:
  enum class Kind { File, Folder };

  StagedOutput() = default;
  // Names "_temp_output_{uuid}{ext}" (a folder: "_temp_output_{uuid}") in the final path's
  // folder; nothing is created yet.
  explicit StagedOutput(std::filesystem::path final_path, Kind kind = Kind::File);
  // Takes over `temp`, a file the caller has already created under a name of its own beside the
  // final one; it is removed unless committed.
  StagedOutput(std::filesystem::path final_path, OwnedPath temp);
  StagedOutput(StagedOutput&&) noexcept = default;
  StagedOutput& operator=(StagedOutput&&) noexcept = default;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput() { discard(); }

  const std::filesystem::path& temp_path() const { return temp_.path(); }
  // The name asked for; after commit_as_new, the name the output took.
  const std::filesystem::path& final_path() const { return final_; }

  // Renames the temporary file over the final name, replacing a file there. For outputs inside a
  // folder this run owns. After a failure the temporary file is removed and the final name is
  // untouched.
  SysResult<void> commit();
  // Gives the output the final name when nothing is there, else the first free of the numbered
  // names; never replaces anything. Answers the name taken. After a failure the temporary output
  // is removed.
  SysResult<std::filesystem::path> commit_as_new();
  // Removes the temporary output, a folder with everything in it (also done when this goes away
  // uncommitted).
  void discard() noexcept;

 private:
  std::filesystem::path final_;
  Kind kind_ = Kind::File;
  OwnedPath temp_;  // a file; a folder's path is held here too, but removed whole by discard
};

}  // namespace kestrel::platform
