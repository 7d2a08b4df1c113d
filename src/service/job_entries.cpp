#include "service/job_entries.h"

#include "base/path_name.h"
#include "engine/pipeline/format_traits.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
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

namespace {

// The numbered name of candidate `n` (0: the plain one).
std::string candidate_name(std::string_view stem, std::string_view ext, bool sequence, std::uint64_t n) {
  if (n == 0) return sequence ? fmt::format("{}_{}", stem, ext) : fmt::format("{}.{}", stem, ext);
  return sequence ? fmt::format("{}_{}_{}", stem, ext, n) : fmt::format("{}_{}.{}", stem, n, ext);
}

// The candidate number that `name` is (0 for the plain name), or none when it is no candidate:
// "{stem}.{ext}" / "{stem}_{n}.{ext}", or for a sequence "{stem}_{ext}" / "{stem}_{ext}_{n}", with
// n written as the formatter writes it (no sign, no leading zero).
std::optional<std::uint64_t> candidate_number(std::string_view name, std::string_view stem, std::string_view ext,
                                              bool sequence, std::string_view dot_ext) {
  if (!name.starts_with(stem)) return std::nullopt;
  name.remove_prefix(stem.size());
  std::string_view digits;
  if (sequence) {
    if (!name.starts_with('_') || name.substr(1, ext.size()) != ext) return std::nullopt;
    name.remove_prefix(1 + ext.size());
    if (name.empty()) return 0;
    if (name.front() != '_') return std::nullopt;
    digits = name.substr(1);
  } else {
    if (!name.ends_with(dot_ext)) return std::nullopt;
    name.remove_suffix(dot_ext.size());
    if (name.empty()) return 0;
    if (name.front() != '_') return std::nullopt;
    digits = name.substr(1);
  }
  if (digits.empty() || digits.size() > 19 || digits.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::filesystem::path free_output_path(const std::filesystem::path& folder, std::string_view stem,
                                       OutputFormat format, const std::vector<JobEntry>& list,
                                       std::string_view except_id) {
  const std::string_view ext = format_traits(format).extension;
  const bool sequence = is_image_sequence(format);
  // One pass over the list marks the candidate numbers other jobs hold, so the search below
  // skips those at once and tests the rest against the list only by a name comparison: adding n
  // jobs of one name costs O(n^2) cheap steps in all, where testing each candidate against the
  // whole list was O(n^3). A job's path is marked by its text, in the form `folder / name` gives
  // it here; one that names the same place in another spelling is caught by the full test below.
  // At most list.size() numbers are held, so one past them is free of jobs.
  const std::string prefix = (folder / "").native();
  const std::string dot_ext = fmt::format(".{}", ext);
  std::vector<bool> held(list.size() + 1, false);
  for (const auto& e : list) {
    if (e.job.id == except_id) continue;
    std::string_view text = e.job.output_path.native();
    if (!text.starts_with(prefix)) continue;
    text.remove_prefix(prefix.size());
    if (text.find('/') != std::string_view::npos) continue;
    if (auto n = candidate_number(text, stem, ext, sequence, dot_ext); n && *n < held.size()) held[*n] = true;
  }
  // Paths are compared whole only where the text ends in the candidate's name.
  auto held_elsewhere = [&](const std::filesystem::path& candidate, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const JobEntry& e) {
      return e.job.id != except_id && e.job.output_path.native().ends_with(name) && e.job.output_path == candidate;
    });
  };
  for (std::uint64_t n = 0;; ++n) {
    if (n < held.size() && held[n]) continue;
    const std::string name = candidate_name(stem, ext, sequence, n);
    std::filesystem::path candidate = folder / name;
    if (!occupied_on_disk(candidate) && !held_elsewhere(candidate, name)) return candidate;
  }
}

}  // namespace kestrel
