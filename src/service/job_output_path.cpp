#include "service/job_output_path.h"

#include "base/path_name.h"
#include "model/format_traits.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace kestrel {

namespace {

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

std::string movie_file_stem(const std::filesystem::path& movie) {
  const std::string name = file_name_text(movie);
  std::string stem = std::filesystem::path(name).stem().string();
  return stem.empty() ? std::string("output") : stem;
}

namespace {

// The longest file name the file systems in use take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// `stem` cut, between characters, so that `suffix_bytes` more bytes still fit in a file name.
// The stem is text (what was not valid UTF-8 is already U+FFFD), so a cut before a byte that does
// not continue a character is between characters.
std::string_view fitted_stem(std::string_view stem, std::size_t suffix_bytes) {
  if (stem.size() + suffix_bytes <= kMaxNameBytes) return stem;
  std::size_t keep = suffix_bytes < kMaxNameBytes ? kMaxNameBytes - suffix_bytes : 0;
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return stem.substr(0, keep);
}

// The numbered name of candidate `n` (0: the plain one), its stem shortened where the name would
// otherwise be too long for the file system: a run would only fail at its very end, when the
// finished output takes this name.
std::string candidate_name(std::string_view stem, std::string_view ext, bool sequence, std::uint64_t n) {
  const std::string suffix = n == 0 ? (sequence ? fmt::format("_{}", ext) : fmt::format(".{}", ext))
                                    : (sequence ? fmt::format("_{}_{}", ext, n) : fmt::format("_{}.{}", n, ext));
  return fmt::format("{}{}", fitted_stem(stem, suffix.size()), suffix);
}

// The candidate number that `name` is (0 for the plain name), or none when it is no candidate:
// the name candidate_name gives for that number, with n written as the formatter writes it (no
// sign, no leading zero).
std::optional<std::uint64_t> candidate_number(std::string_view name, std::string_view stem, std::string_view ext,
                                              bool sequence, std::string_view dot_ext) {
  if (name == candidate_name(stem, ext, sequence, 0)) return 0;
  std::string_view numbered = name;
  if (!sequence) {
    if (!numbered.ends_with(dot_ext)) return std::nullopt;
    numbered.remove_suffix(dot_ext.size());
  }
  const std::size_t underscore = numbered.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view digits = numbered.substr(underscore + 1);
  if (digits.empty() || digits.size() > 19 || digits.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (name != candidate_name(stem, ext, sequence, n)) return std::nullopt;
  return n;
}

}  // namespace

std::filesystem::path free_output_path(const std::filesystem::path& folder, std::string_view stem, OutputFormat format,
                                       const std::vector<JobEntry>& list, std::string_view except_id) {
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
