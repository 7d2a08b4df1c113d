#include "service/job_entries.h"

#include "base/path_name.h"
#include "engine/pipeline/format_traits.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace kestrel {

namespace {

template <class List>
auto* find_in(List& list, const std::string& job_id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const JobEntry& e) { return e.job.id == job_id; });
  return it == list.end() ? nullptr : &*it;
}

// A folder as the place it names: links, "." and ".." resolved as far as the folder exists.
std::filesystem::path resolved_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(folder.empty() ? std::filesystem::path(".") : folder, ec);
  if (ec) return folder.lexically_normal();
  // weakly_canonical keeps a trailing separator ("out/." gives "/abs/out/"); drop it.
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path()) {
    resolved = resolved.parent_path();
  }
  return resolved;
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
  const std::string dot_ext = fmt::format(".{}", ext);
  // Jobs are compared by the file their path names, not by its text: a folder reached through a
  // symbolic link, or spelt "out/.", is the same folder. Each job's folder is resolved once (a
  // cache by its text), and one pass marks the candidate numbers other jobs hold, so adding n
  // jobs of one name costs O(n log n) steps each.
  const std::filesystem::path own_folder = resolved_folder(folder);
  std::map<std::string, std::filesystem::path> resolved;
  std::set<std::uint64_t> held;
  for (const auto& e : list) {
    if (e.job.id == except_id) continue;
    const std::filesystem::path& path = e.job.output_path;
    const std::filesystem::path parent = path.parent_path();
    auto [it, fresh] = resolved.try_emplace(parent.native());
    if (fresh) it->second = resolved_folder(parent);
    if (it->second != own_folder) continue;
    if (auto n = candidate_number(path.filename().native(), stem, ext, sequence, dot_ext)) held.insert(*n);
  }
  for (std::uint64_t n = 0;; ++n) {
    if (held.contains(n)) continue;
    std::filesystem::path candidate = folder / candidate_name(stem, ext, sequence, n);
    if (!occupied_on_disk(candidate)) return candidate;
  }
}

}  // namespace kestrel
