// Where finished jobs put their files, with the program's own engine and the real FFmpeg: two
// instances of the program (two job managers, each with its own job list) converting movies of
// the same name into one folder, and a folder reached through a symbolic link.
#include "service/job_manager.h"
#include "support/ffprobe.h"
#include "support/paths.h"
#include "support/run_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

void write_movie(const fs::path& p, std::uint16_t frames) {
  fs::create_directories(p.parent_path());
  const auto bytes = test::blank_movie(frames);
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::unique_ptr<JobManager> instance(const fs::path& output_dir) {
  AppSettings app;
  app.output_dir = output_dir;
  return std::make_unique<JobManager>(std::make_shared<SettingsInForce>(std::in_place, app));
}

// OneFileForTwoJobs: both jobs chose out/movie.gif when they were added, neither knowing of the
// other; both complete, each with a whole file of its own, and each job shows the file it wrote.
TEST(JobOutputs, TwoInstancesConvertingOneNameGetAFileEach) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  fs::create_directory_symlink(out, dir.path() / "link");
  // The second instance reaches the folder through a symbolic link.
  auto first = instance(out);
  auto second = instance(dir.path() / "link");
  write_movie(dir.path() / "a" / "movie.swf", 6);
  write_movie(dir.path() / "b" / "movie.swf", 9);
  ConvertSettings s;
  s.output_format = OutputFormat::Gif;
  auto a = first->add_job(dir.path() / "a" / "movie.swf", s);
  auto b = second->add_job(dir.path() / "b" / "movie.swf", s);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(first->get_job(*a)->output_path, out / "movie.gif");
  ASSERT_EQ(second->get_job(*b)->output_path, dir.path() / "link" / "movie.gif");
  ASSERT_TRUE(first->start_job(*a));
  ASSERT_TRUE(second->start_job(*b));
  ASSERT_TRUE(test::eventually(
      [&] {
        return first->get_job(*a)->status != JobStatus::Running && second->get_job(*b)->status != JobStatus::Running;
      },
      std::chrono::minutes(3)));
  const Job ja = *first->get_job(*a);
  const Job jb = *second->get_job(*b);
  ASSERT_EQ(ja.status, JobStatus::Completed) << ja.error.value_or("");
  ASSERT_EQ(jb.status, JobStatus::Completed) << jb.error.value_or("");
  EXPECT_NE(fs::weakly_canonical(ja.output_path), fs::weakly_canonical(jb.output_path));
  std::vector<std::uint64_t> frames;
  for (const auto& p : {ja.output_path, jb.output_path}) {
    auto media = test::ffprobe(p);
    ASSERT_TRUE(media) << p;
    frames.push_back(media->video_frames);
  }
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, (std::vector<std::uint64_t>{6, 9})) << "neither file replaced the other";
  first->shutdown();
  second->shutdown();
}

}  // namespace
}  // namespace kestrel
