#include "service/job_entries.h"

#include "base/path_name.h"
#include "engine/pipeline/format_traits.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace kestrel {

namespace {

template <class List>
auto* find_in(List& list, const std::string& job_id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const JobEntry& e) { return e.job.id == job_id; });
  return it == list.end() ? nullptr : &*it;
}

bool occupied_on_disk(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) && !ec;
}

}  // namespace

JobEntry* find_entry(std::vector<JobEntry>& list, const std::string& job_id) { return find_in(list, job_id); }

const JobEntry* find_entry(const std::vector<JobEntry>& list, const std::string& job_id) {
  return find_in(list, job_id);
}

std::string movie_file_stem(const std::filesystem::path& movie) {
  const std::string name = file_name_text(movie);
  std::string stem = std::filesystem::path(name).stem().string();
  return stem.empty() ? std::string("output") : stem;
}

std::filesystem::path free_output_path(const std::filesystem::path& folder, std::string_view stem,
                                       OutputFormat format, const std::vector<JobEntry>& list,
                                       std::string_view except_id) {
  const std::string_view ext = format_traits(format).extension;
  const bool sequence = is_image_sequence(format);
  auto taken = [&](const std::filesystem::path& candidate) {
    for (const auto& e : list)
      if (e.job.id != except_id && e.job.output_path == candidate) return true;
    return occupied_on_disk(candidate);
  };
  std::filesystem::path candidate =
      folder / (sequence ? fmt::format("{}_{}", stem, ext) : fmt::format("{}.{}", stem, ext));
  for (std::uint64_t n = 1; taken(candidate); ++n)
    candidate = folder / (sequence ? fmt::format("{}_{}_{}", stem, ext, n) : fmt::format("{}_{}.{}", stem, n, ext));
  return candidate;
}

}  // namespace kestrel
