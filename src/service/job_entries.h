#pragma once
// Helpers the job manager's operations share: finding a job in the list and settling an output
// path that is free.

#include "engine/pipeline/run_control.h"
#include "model/convert_settings.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrel {

// The first job with this id (compared byte for byte), or none.
JobEntry* find_entry(std::vector<JobEntry>& list, const std::string& job_id);
const JobEntry* find_entry(const std::vector<JobEntry>& list, const std::string& job_id);

// The movie's file name without its last extension, as text; "output" when it has none.
std::string movie_file_stem(const std::filesystem::path& movie);

// The first of folder/"{stem}.{ext}", folder/"{stem}_1.{ext}", folder/"{stem}_2.{ext}", ... (for
// an image sequence folder/"{stem}_{ext}", folder/"{stem}_{ext}_1", ...) that no job of `list`
// other than `except_id` has as its output path (compared by the file the paths name: a folder
// reached through a symbolic link or spelt "out/." is the same) and at which nothing exists on
// disk (a path whose metadata cannot be read counts as free). A name longer than a file name may
// be (255 bytes) has its stem shortened, between characters, until it fits, so "{stem}_1.{ext}"
// of a stem that just fitted is cut and not refused at the run's end. Call it under the job-list
// lock.
std::filesystem::path free_output_path(const std::filesystem::path& folder, std::string_view stem,
                                       OutputFormat format, const std::vector<JobEntry>& list,
                                       std::string_view except_id);

}  // namespace kestrel
