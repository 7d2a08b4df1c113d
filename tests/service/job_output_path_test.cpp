// The free output path: the numbered search over the jobs in the list and the files on disk.
#include "service/job_output_path.h"

#include "model/format_traits.h"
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
    const std::string name =
        n == 0 ? (sequence ? fmt::format("{}_{}", stem, ext) : fmt::format("{}.{}", stem, ext))
               : (sequence ? fmt::format("{}_{}_{}", stem, ext, n) : fmt::format("{}_{}.{}", stem, n, ext));
    const fs::path candidate = folder / name;
    bool taken = fs::exists(fs::symlink_status(candidate));
    for (const auto& e : list) {
      taken = taken ||
              (e.job.id != except_id && fs::weakly_canonical(e.job.output_path) == fs::weakly_canonical(candidate));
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
  const std::vector<std::string> names = {"main.mp4",    "main_1.mp4",  "main_2.mp4", "main_3.mp4",   "main_01.mp4",
                                          "main_1.gif",  "main_10.mp4", "main_x.mp4", "main.mp4.mp4", "main_mp4",
                                          "main_png",    "main_png_1",  "main_png_2", "main_png_02",  "mainly.mp4",
                                          "main__1.mp4", "main_-1.mp4", "ma.mp4"};
  const std::vector<fs::path> folders = {out,
                                         out / "sub",
                                         dir.path() / "other",
                                         out / "." / "",
                                         dir.path() / "out//",
                                         dir.path() / "link",
                                         out / "sub" / ".."};
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<JobEntry> list;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i)
      list.push_back(
          entry(fmt::format("job{}", i), folders[random() % folders.size()] / names[random() % names.size()]));
    for (const auto& e : fs::directory_iterator(out)) fs::remove_all(e.path());
    for (int i = 0; i < static_cast<int>(random() % 3); ++i) std::ofstream(out / names[random() % names.size()]) << "x";
    const std::string except = fmt::format("job{}", random() % 14);
    for (OutputFormat format : {OutputFormat::Mp4, OutputFormat::PngSeq}) {
      EXPECT_EQ(free_output_path(out, "main", format, list, except),
                reference_free_path(out, "main", format, list, except));
    }
  }
}

// Regression: a second job of a movie with a 251-byte stem was given a 257-byte name, and its run
// failed only after the whole encode, when the output was to take that name. Names are fitted
// to 255 bytes when they are chosen, the number counted, cutting the stem between characters.
TEST(JobEntries, NamesTooLongForTheFileSystemAreFittedBetweenCharacters) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const std::string e_acute = "\xC3\xA9";
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += e_acute;  // 254 bytes
  struct Row {
    std::string stem;
    OutputFormat format;
    std::vector<std::string> names;  // the first names chosen, one after another
  };
  const std::string a251(251, 'a');
  const Row rows[] = {
      {a251, OutputFormat::Mp4, {a251 + ".mp4", std::string(249, 'a') + "_1.mp4", std::string(249, 'a') + "_2.mp4"}},
      {std::string(249, 'c'),
       OutputFormat::Mp4,
       {std::string(249, 'c') + ".mp4", std::string(249, 'c') + "_1.mp4", std::string(249, 'c') + "_2.mp4"}},
      {a251, OutputFormat::PngSeq, {a251 + "_png", std::string(249, 'a') + "_png_1", std::string(249, 'a') + "_png_2"}},
      {accented,
       OutputFormat::Mpeg,
       {accented.substr(0, 250) + ".mpg", accented.substr(0, 248) + "_1.mpg", accented.substr(0, 248) + "_2.mpg"}},
      {std::string(300, 'b'),
       OutputFormat::Gif,
       {std::string(251, 'b') + ".gif", std::string(249, 'b') + "_1.gif", std::string(249, 'b') + "_2.gif"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stem.size());
    std::vector<JobEntry> list;
    for (std::size_t i = 0; i < row.names.size(); ++i) {
      const fs::path chosen = free_output_path(out, row.stem, row.format, list, {});
      EXPECT_EQ(chosen, out / row.names[i]);
      EXPECT_LE(chosen.filename().native().size(), 255u);
      // The name is one the file system takes: the first is made on disk, the later ones are
      // held by jobs, and both kinds are passed over by the next search.
      if (i == 0) {
        std::ofstream(chosen) << "x";
        EXPECT_TRUE(fs::exists(chosen));
      } else {
        list.push_back(entry(fmt::format("job{}", i), chosen));
      }
    }
    for (const auto& e : fs::directory_iterator(out)) fs::remove_all(e.path());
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
