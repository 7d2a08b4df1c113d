// add_jobs_bench [COUNT]: adds COUNT jobs (default 2000) whose movies share one file name (one
// "main.swf" in each of COUNT lesson folders) to a job manager, and prints the time the adds took
// and the process's peak memory. Each add probes and analyses its small movie and searches a free
// output path among the jobs already in the list, which all want the same name.

#include "bench_support.h"
#include "service/job_manager.h"
#include "support/run_fixtures.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace kestrel;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t count = 2000;
  if (argc > 1) {
    auto parsed = bench::parse_u32(argv[1]);
    if (!parsed || *parsed == 0) {
      std::fprintf(stderr, "usage: add_jobs_bench [COUNT]\n");
      return 2;
    }
    count = *parsed;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("add_jobs_bench_{}", ::getpid());
  const std::vector<std::uint8_t> movie = test::blank_movie(4);
  std::vector<fs::path> movies;
  for (std::uint32_t i = 0; i < count; ++i) {
    const fs::path folder = root / "lessons" / fmt::format("lesson_{:04}", i);
    fs::create_directories(folder);
    movies.push_back(folder / "main.swf");
    std::ofstream(movies.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(movie.data()), static_cast<std::streamsize>(movie.size()));
  }
  AppSettings app;
  app.output_dir = root / "out";
  JobManager manager(std::make_shared<SettingsInForce>(std::in_place, app));

  const auto t0 = bench::Clock::now();
  std::uint32_t added = 0;
  std::string last_id;
  for (const auto& path : movies) {
    if (auto id = manager.add_job(path, ConvertSettings{})) {
      ++added;
      last_id = std::move(*id);
    }
  }
  const double seconds = bench::seconds_since(t0);
  const auto last = manager.get_job(last_id);

  std::printf("add_jobs: %u jobs of one name added in %.3f s (%.1f us per job), last output %s\n", added, seconds,
              seconds * 1e6 / count, last ? last->output_path.filename().c_str() : "-");
  std::printf("peak memory: %ld KiB\n", bench::peak_rss_kib());
  manager.shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return added == count ? 0 : 1;
}
