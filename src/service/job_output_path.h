#pragma once
// Settling a job's output path: a name that no other job of the list has and nothing on disk
// occupies.

#include "model/convert_settings.h"
#include "service/job_list.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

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
std::filesystem::path free_output_path(const std::filesystem::path& folder, std::string_view stem, OutputFormat format,
                                       const std::vector<JobEntry>& list, std::string_view except_id);

}  // namespace kestrel
