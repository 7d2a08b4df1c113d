// The free output path: the numbered search over the jobs in the list and the files on disk.
#include "service/job_entries.h"

#include "engine/pipeline/format_traits.h"
#include "support/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

JobEntry entry(std::string id, fs::path output) {
  JobEntry e;
  e.job.id = std::move(id);
  e.job.output_path = std::move(output);
  return e;
}

// The search as it reads: each candidate in turn, tested against every other job (by the file
// the paths name) and the disk.
fs::path reference_free_path(const fs::path& folder, std::string_view stem, OutputFormat format,
                             const std::vector<JobEntry>& list, std::string_view except_id) {
  const std::string_view ext = format_traits(format).extension;
  const bool sequence = is_image_sequence(format);
  for (std::uint64_t n = 0;; ++n) {
    const std::string name = n == 0 ? (sequence ? fmt::format("{}_{}", stem, ext) : fmt::format("{}.{}", stem, ext))
                                    : (sequence ? fmt::format("{}_{}_{}", stem, ext, n)
                                                : fmt::format("{}_{}.{}", stem, n, ext));
    const fs::path candidate = folder / name;
    bool taken = fs::exists(fs::symlink_status(candidate));
    for (const auto& e : list) {
      taken = taken || (e.job.id != except_id && fs::weakly_canonical(e.job.output_path) == fs::weakly_canonical(candidate));
    }
    if (!taken) return candidate;
  }
}

// Seeded random lists of paths near the candidates (other folders, other stems, other
// extensions, numbers with leading zeros, other spellings of the folder, a symbolic link to it)
// and files on disk: the one-pass search answers what the candidate-by-candidate search answers.
TEST(JobEntries, FreeOutputPathMatchesTheCandidateByCandidateSearch) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  fs::create_directory_symlink(out, dir.path() / "link");
  std::mt19937 random(30);
  const std::vector<std::string> names = {"main.mp4", "main_1.mp4", "main_2.mp4", "main_3.mp4", "main_01.mp4",
                                          "main_1.gif", "main_10.mp4", "main_x.mp4", "main.mp4.mp4", "main_mp4",
                                          "main_png", "main_png_1", "main_png_2", "main_png_02", "mainly.mp4",
                                          "main__1.mp4", "main_-1.mp4", "ma.mp4"};
  const std::vector<fs::path> folders = {out,          out / "sub",           dir.path() / "other", out / "." / "",
                                         dir.path() / "out//", dir.path() / "link", out / "sub" / ".."};
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<JobEntry> list;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i)
      list.push_back(entry(fmt::format("job{}", i), folders[random() % folders.size()] / names[random() % names.size()]));
    for (const auto& e : fs::directory_iterator(out)) fs::remove_all(e.path());
    for (int i = 0; i < static_cast<int>(random() % 3); ++i) std::ofstream(out / names[random() % names.size()]) << "x";
    const std::string except = fmt::format("job{}", random() % 14);
    for (OutputFormat format : {OutputFormat::Mp4, OutputFormat::PngSeq}) {
      EXPECT_EQ(free_output_path(out, "main", format, list, except),
                reference_free_path(out, "main", format, list, except));
    }
  }
}

// OneFileForTwoJobs: a job whose output folder is the same folder reached another way (a
// symbolic link, "out/.") holds its name; the new job takes the next one.
TEST(JobEntries, AFolderReachedTwoWaysIsOneFolder) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  fs::create_directory_symlink(out, dir.path() / "link");
  for (const fs::path& other : {dir.path() / "link", out / ".", dir.path() / "." / "out"}) {
    SCOPED_TRACE(other.string());
    const std::vector<JobEntry> list = {entry("first", other / "movie.mp4")};
    EXPECT_EQ(free_output_path(out, "movie", OutputFormat::Mp4, list, ""), out / "movie_1.mp4");
    EXPECT_EQ(free_output_path(other, "movie", OutputFormat::Mp4, {entry("first", out / "movie.mp4")}, ""),
              other / "movie_1.mp4");
  }
}

}  // namespace
}  // namespace kestrel
