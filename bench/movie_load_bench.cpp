// movie_load_bench [--redefine] [--hostile] [--cancel] [FILE...]: builds movie documents and prints
// the load time and the process's peak memory.
//
// With --hostile it loads each movie of the memory table (tests/support/hostile_movies) into a
// render engine in a child process of its own and prints the child's peak memory; the staircase
// and the long edit text are also drawn at 1280 x 720 on the CPU, once with their tessellation and
// once from the mesh cache.
// With --cancel it cancels the first frame of each staircase and of a stage-sized square at 65 000
// depths at several moments and prints how long the engine took to answer each cancel, with the
// child's peak memory, and how long the squares' frame takes uncancelled.
//
// Without files it loads a generated tag list: one 1000 × 1000 JPEG (DefineBitsJPEG2) in the
// first frame, then 5000 frames. With --redefine the picture is decoded once more in the last
// frame, which makes the movie a JPEG stream whose 5000 frame entries are all kept.
// Measure the whole process with: /usr/bin/time -v build/bench/movie_load_bench

#include "base/file_bytes.h"
#include "bench_support.h"
#include "engine/image/image_codec.h"
#include "engine/movie/swf_movie.h"
#include "engine/render_engine/swf_render_engine.h"
#include "support/hostile_movies.h"
#include "support/long_timeline_movie.h"
#include "swf/tag.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrel;

constexpr std::uint32_t kSide = 1000;
constexpr std::size_t kFrames = 5000;

std::vector<std::uint8_t> make_jpeg() {
  std::vector<std::uint8_t> rgba(std::size_t{kSide} * kSide * 4);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    rgba[i] = static_cast<std::uint8_t>((i / 4 % kSide) ^ (seed >> 28));
  }
  const auto path = std::filesystem::temp_directory_path() / ("movie_load_bench_" + std::to_string(getpid()) + ".jpg");
  if (!image::save_jpeg(path, rgba, kSide, kSide, 90)) return {};
  auto bytes = read_file_bytes(path);
  std::filesystem::remove(path);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

std::vector<swf::Tag> generated_tags(bool redefine) {
  swf::DefineBits jpeg;
  jpeg.code = 21;
  jpeg.version = 2;
  jpeg.id = 1;
  jpeg.image_data = make_jpeg();
  swf::PlaceObject place;
  place.code = 26;
  place.version = 2;
  place.depth = 1;
  place.character_id = 1;

  std::vector<swf::Tag> tags{jpeg, place};
  for (std::size_t f = 0; f < kFrames; ++f) {
    if (redefine && f + 1 == kFrames) tags.emplace_back(jpeg);
    tags.emplace_back(swf::ShowFrame{});
  }
  tags.emplace_back(swf::End{});
  return tags;
}

void report(const char* name, const SwfMovie& movie, double seconds) {
  std::size_t present = 0;
  for (const auto& b : movie.frame_bitmaps) present += b != nullptr;
  std::printf(
      "%s: %zu frames, %zu characters, %zu frame bitmaps (%zu present), load %.3f s (%.0f frames/s), "
      "peak RSS %.1f MiB\n",
      name, movie.frames.size(), movie.characters.size(), movie.frame_bitmaps.size(), present, seconds,
      seconds > 0 ? static_cast<double>(movie.frames.size()) / seconds : 0.0, bench::peak_rss_kib() / 1024.0);
}

// CPU time of this thread: on a busy machine a truer measure of the work than the wall clock.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// In the child: loads the movie into a CPU render engine and, with `render`, draws frame 0 twice.
int load_in_child(const test::HostileMovie& movie, bool render) {
  SwfRenderEngine engine(1280, 720, GpuRendererFactory{});
  const auto start = std::chrono::steady_clock::now();
  const Status status = engine.load_swf(movie.file);
  const double load_ms = ms_since(start);
  std::string line = status ? fmt::format("loaded in {:.0f} ms", load_ms)
                            : fmt::format("refused in {:.0f} ms: {}", load_ms, status.error().display());
  if (status && render) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = engine.prepare_frame(0) && engine.render_frame(0).has_value();
    const double first = ms_since(t0);
    // Again from the mesh cache: preparing the frame, then drawing it.
    engine.reset_playback();
    t0 = std::chrono::steady_clock::now();
    ok = ok && engine.prepare_frame(0);
    const double prepared = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_ms();
    ok = ok && engine.render_frame(0).has_value();
    line += fmt::format(
        "; 1280x720 frame {:.0f} ms with tessellation, then {:.1f} ms to prepare and {:.1f} ms to "
        "render ({:.1f} ms of CPU){}",
        first, prepared, ms_since(t0), thread_cpu_ms() - cpu0, ok ? "" : " (failed)");
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

// In the child: a cancel `delay_ms` into the first frame of `file` (its preparation and drawing
// at 1280 x 720 on the CPU, as a run's render thread does them); prints how long the engine took
// to answer it. A negative delay cancels nothing and prints how long the frame took.
int cancel_in_child(const swf::Bytes& file, int delay_ms) {
  SwfRenderEngine engine(1280, 720, GpuRendererFactory{});
  std::atomic<bool> cancel{false};
  engine.set_cancel(&cancel);
  if (!engine.load_swf(file)) return 1;
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point finished;
  std::string outcome;
  const auto start = std::chrono::steady_clock::now();
  std::thread frame([&] {
    const bool ok = engine.prepare_frame(0) && engine.render_frame(0).has_value();
    finished = std::chrono::steady_clock::now();
    outcome = ok ? "drawn" : "cancelled";
    done = true;
  });
  if (delay_ms < 0) {
    frame.join();
    std::printf("no cancel: %s after %.0f ms", outcome.c_str(),
                std::chrono::duration<double, std::milli>(finished - start).count());
    std::fflush(stdout);
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  const auto asked = std::chrono::steady_clock::now();
  const bool before = done.load();
  cancel = true;
  frame.join();
  if (before) {
    std::printf("cancel at %4d ms: the frame was done after %.0f ms", delay_ms, ms_since(start) - ms_since(finished));
  } else {
    std::printf("cancel at %4d ms: %s, answered after %.0f ms", delay_ms, outcome.c_str(),
                std::chrono::duration<double, std::milli>(finished - asked).count());
  }
  std::fflush(stdout);
  return 0;
}

// --cancel: the cancel latency during the first frame of a stage-sized square at 65 000 depths
// (each line with the child's peak memory, and once drawn uncancelled, for the time a whole
// frame takes) and of each staircase, one child per delay.
int run_cancel() {
  struct Case {
    std::string name;
    swf::Bytes file;
    std::vector<int> delays;
    bool peak = false;  // the child's peak memory ends each line
  };
  const std::vector<Case> cases = {
      {"stage-sized square at 65000 depths", test::stacked_squares_movie(65000), {250, 1500, -1}, true},
      {"staircase of 1000000 edges", test::staircase_movie(false), {20, 100, 250, 500, 800, 1200}},
      {"sawtooth of 1000000 edges", test::staircase_movie(true), {20, 100, 250, 500, 800, 1200}},
  };
  int status = 0;
  for (const Case& c : cases) {
    std::printf(c.peak ? "%s (%zu bytes):\n" : "%s:\n", c.name.c_str(), c.file.size());
    for (const int delay : c.delays) {
      std::fflush(stdout);
      const pid_t child = fork();
      if (child == 0) _exit(cancel_in_child(c.file, delay));
      int wstatus = 0;
      rusage usage{};
      if (child < 0 || wait4(child, &wstatus, 0, &usage) != child || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        std::printf("cancel at %4d ms: child failed\n", delay);
        status = 1;
        continue;
      }
      if (c.peak) std::printf(", peak RSS %.1f MiB", bench::peak_rss_kib(usage) / 1024.0);
      std::printf("\n");
    }
  }
  return status;
}

int run_hostile() {
  int status = 0;
  for (const test::HostileMovie& movie : test::hostile_movies()) {
    std::printf("%s (%zu bytes): ", movie.name.c_str(), movie.file.size());
    std::fflush(stdout);
    const bool render =
        movie.name.find("staircase") != std::string::npos || movie.name.find("DefineEditText") != std::string::npos;
    const pid_t child = fork();
    if (child == 0) _exit(load_in_child(movie, render));
    int wstatus = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &wstatus, 0, &usage) != child) {
      std::printf("could not run\n");
      status = 1;
      continue;
    }
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
      std::printf("child ended abnormally (status %d)\n", wstatus);
      status = 1;
    }
    std::printf("  peak RSS %.1f MiB\n", bench::peak_rss_kib(usage) / 1024.0);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool redefine = false;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--redefine") == 0) {
      redefine = true;
    } else if (std::strcmp(argv[i], "--hostile") == 0) {
      return run_hostile();
    } else if (std::strcmp(argv[i], "--cancel") == 0) {
      return run_cancel();
    } else {
      files.push_back(argv[i]);
    }
  }
  using Clock = std::chrono::steady_clock;
  if (files.empty()) {
    const auto tags = generated_tags(redefine);
    std::printf("generated: %zu tags, JPEG of %zu bytes, peak RSS before loading %.1f MiB\n", tags.size(),
                std::get<swf::DefineBits>(tags[0].variant()).image_data.size(), bench::peak_rss_kib() / 1024.0);
    const auto start = Clock::now();
    const SwfMovie movie = parse_movie(tags, 550, 400, 24.0, kFrames);
    report(redefine ? "1000x1000 JPEG stream, 5000 frames" : "1000x1000 JPEG, 5000 frames", movie,
           std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
  }
  int status = 0;
  for (const char* file : files) {
    const auto bytes = read_file_bytes(file);
    if (!bytes) {
      std::printf("%s: error %s\n", file, bytes.error().message().c_str());
      status = 1;
      continue;
    }
    const auto start = Clock::now();
    const auto movie = read_movie_document(*bytes);
    if (!movie) {
      std::printf("%s: error %s\n", file, movie.error().display().c_str());
      status = 1;
      continue;
    }
    report(file, *movie, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return status;
}
