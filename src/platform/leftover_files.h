#pragma once
// Temporary files that an earlier run of the program left behind when it was killed: movie
// copies for FFmpeg in the temporary folder ("kestrel_audio_{uuid}.swf", "kestrel_stream_{uuid}.swf"),
// sound packets FFmpeg decodes ("kestrel_audio_{uuid}.flv") and, in the output folder and the
// sequence folders directly inside it, extracted sound ("_temp_audio_{uuid}.wav"), outputs being
// written ("_temp_output_{uuid}.{ext}") and image sequences being written (a folder
// "_temp_output_{uuid}" of "frame_{:06}.{ext}" files, removed when nothing else is in it). Only
// names of exactly these forms are touched.
//
// Runs write into each job's own output folder too, so every folder a run writes into is noted
// in a record that outlives the program, and the clean-up covers each folder noted there.
//
// Only this user's own entries are touched, each taken by its name inside the folder the sweep
// holds open: a link is never followed (a link in a leftover's name is left as it is), and a
// folder is entered only when it lies on the same device and mount as the folder around it, so
// another account that swaps a planted folder for a link, or a bind mount named like a leftover,
// never leads a removal outside the program's own files.
//
// Another instance of the program may be using such files right now, so every instance holds a
// shared lock on one lock file for its whole life, and the clean-up runs only when no other
// instance holds it.

#include "base/guarded.h"
#include "base/unique_fd.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace kestrel::platform {

// Whether `name` is "{prefix}{uuid}{suffix}" with a hyphenated version 4 style UUID in lower-case
// hex; an empty `suffix` stands for any extension (a dot and at least one character, or none).
bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix);

// The lock every running instance holds (shared) on one lock file for its whole life.
class InstanceLock {
 public:
  InstanceLock() = default;
  // Opens (creating) the lock file and takes it exclusively when no other instance holds it
  // (`alone`), else shared. A lock file that cannot be opened counts as not alone.
  explicit InstanceLock(const std::filesystem::path& lock_file);
  bool alone() const { return alone_; }
  // Turns the exclusive lock into the shared one that other instances may join.
  void share();

 private:
  UniqueFd fd_;
  bool alone_ = false;
};

// The record of the folders runs have written into: absolute paths, each ended by a NUL byte (a
// path may hold any other byte), appended as runs start. Shared by every instance.
class RunFolders {
 public:
  explicit RunFolders(std::filesystem::path record_file) : file_(std::move(record_file)) {}
  // Appends the folder, made absolute, unless this process has noted it already. A record that
  // cannot be written is logged; the run goes on. Its lock is a leaf.
  void remember(const std::filesystem::path& folder);
  const std::filesystem::path& record_file() const { return file_; }

 private:
  std::filesystem::path file_;
  Guarded<std::set<std::filesystem::path>> noted_;
};

// "kestrel/run_folders" in the local application-data folder; none without that folder.
std::optional<std::filesystem::path> run_folder_record_file();
// The absolute folders of a record, each once, in the order first noted; nothing when the record
// is missing, unreadable or larger than a record can grow to (1 MiB).
std::vector<std::filesystem::path> recorded_run_folders(const std::filesystem::path& record_file);
// Rewrites the record with those of `folders` that are still folders, at most the last 256.
void rewrite_run_folder_record(const std::filesystem::path& record_file,
                               const std::vector<std::filesystem::path>& folders);

// Where the sweep stands with a folder it is about to enter: its entry was checked (an own
// folder), or the folder was opened and checked again, and nothing in it is removed yet.
enum class SweepStep { Checked, Opened };
// Called at each SweepStep with the folder's path; tests change the folder there, as another
// account could at that moment.
using SweepHook = std::function<void(const std::filesystem::path& folder, SweepStep step)>;

// Removes the leftovers in `temp_dir` and `output_dir` (see above) and answers how many went (a
// sequence folder counts once).
std::size_t remove_leftover_temp_files(const std::filesystem::path& temp_dir, const std::filesystem::path& output_dir,
                                       const SweepHook& hook = {});

// At start-up: takes the instance lock ("kestrel/instance.lock" in the local application-data
// folder) and, when no other instance runs, removes the leftovers of the system's temporary
// folder, of `output_dir` and of every folder of the run-folder record, which it then rewrites
// without the folders that are gone. Keep the answer for the life of the program.
InstanceLock claim_instance_and_remove_leftovers(const std::filesystem::path& output_dir);

}  // namespace kestrel::platform
