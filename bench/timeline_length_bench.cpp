// timeline_length_bench [--depths N]: what the first 30 frames of a crowded movie cost as its
// timeline grows. It builds the same movie (N squares, 10 000 by default, placed in the first
// frame and then moved in place over every later frame; tests/support/long_timeline_movie) with
// 500, 4000 and 20 000 frames, and for each loads it into a CPU render engine at the stage size
// and prepares and renders frames 0 to 29, printing the load time, the time to the first frame
// and the whole time. The last line compares the 500-frame and the 20 000-frame movie; a frame's
// cost that does not depend on the frames after it gives a ratio near 1.
// Measure the whole process with: /usr/bin/time -v build/bench/timeline_length_bench
//
// With --write DIR it writes those three movies, the movies of the memory table
// (tests/support/hostile_movies), floods of 2 097 000 empty tags, ShowFrames and PlaceObject2
// moves, a crowd of 10 000 squares all moving for 300 frames, and a 100-second animation (3000 frames at 30 per second), silent
// (moving_squares_3000.swf) and with a tone looping over its whole length
// (moving_squares_3000_sound.swf), into DIR instead, for whole conversions with convert_bench; and
// 100, 1000 and 10 000 octagons on a 1280 × 720 stage, moving or standing, 60 frames each
// (octagons_N_moving.swf, octagons_N_standing.swf), for drawing moving against standing shapes
// with render_bench.

#include "bench_support.h"
#include "engine/render_engine/swf_render_engine.h"
#include "support/hostile_movies.h"
#include "support/long_timeline_movie.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace kestrel;
using bench::Clock;
using bench::seconds_since;

constexpr std::uint32_t kFirstFrames = 30;
constexpr std::uint16_t kFrameCounts[] = {500, 4000, 20000};

// Loads the movie and renders its first frames; the whole time in seconds, or a negative value
// when a step fails.
double first_frames(std::uint16_t depths, std::uint16_t frames) {
  const swf::Bytes file = test::long_timeline_movie(depths, frames);
  SwfRenderEngine engine(550, 400, GpuRendererFactory{});
  const auto t0 = Clock::now();
  if (auto loaded = engine.load_swf(file); !loaded) {
    std::printf("%u frames: load failed: %s\n", frames, loaded.error().display().c_str());
    return -1;
  }
  const double load = seconds_since(t0);
  double first = 0;
  for (std::uint32_t f = 0; f < kFirstFrames; ++f) {
    if (!engine.prepare_frame(f) || !engine.render_frame(f)) {
      std::printf("%u frames: frame %u failed\n", frames, f);
      return -1;
    }
    if (f == 0) first = seconds_since(t0);
  }
  const double total = seconds_since(t0);
  std::printf(
      "%u depths, %u frames (%zu bytes): load %.3f s, first frame after %.3f s, first %u frames %.3f s, "
      "peak RSS %.1f MiB\n",
      depths, frames, file.size(), load, first, kFirstFrames, total, bench::peak_rss_kib() / 1024.0);
  std::fflush(stdout);
  return total;
}

bool write_file(const std::filesystem::path& path, const swf::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::printf("%s (%zu bytes)\n", path.string().c_str(), bytes.size());
  return static_cast<bool>(out);
}

int write_movies(const std::filesystem::path& dir, std::uint16_t depths) {
  std::filesystem::create_directories(dir);
  bool ok = true;
  for (const std::uint16_t frames : kFrameCounts) {
    ok = write_file(dir / ("long_timeline_" + std::to_string(frames) + ".swf"),
                    test::long_timeline_movie(depths, frames)) &&
         ok;
  }
  ok = write_file(dir / "moving_squares_3000.swf", test::moving_squares_movie(3000)) && ok;
  ok = write_file(dir / "moving_squares_3000_sound.swf", test::moving_squares_movie(3000, true)) && ok;
  for (const std::uint16_t count : {100, 1000, 10000}) {
    for (const bool moving : {true, false}) {
      const std::string name = fmt::format("octagons_{}_{}.swf", count, moving ? "moving" : "standing");
      ok = write_file(dir / name, test::octagons_movie(count, 60, moving)) && ok;
    }
  }
  // Floods within the tag budget of old (2 097 152), and a crowd of 10 000 squares that all move in
  // each of 300 frames (3 010 301 tags, within today's).
  ok = write_file(dir / "empty_tags_2097000.swf", test::empty_tag_flood(200, 2'097'000)) && ok;
  ok = write_file(dir / "show_frames_2097000.swf", test::empty_tag_flood(swf::TagCode::ShowFrame, 2'097'000)) && ok;
  ok = write_file(dir / "moves_2097000.swf", test::move_flood(2'097'000)) && ok;
  ok = write_file(dir / "crowd_10000x300.swf", test::crowd_movie(10000, 300)) && ok;
  for (const test::HostileMovie& movie : test::hostile_movies()) {
    std::string name = movie.name;
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    ok = write_file(dir / (name + ".swf"), movie.file) && ok;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t depths = 10000;
  const char* write_dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--depths") == 0 && i + 1 < argc) {
      depths = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) {
      write_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: timeline_length_bench [--depths N] [--write DIR]\n");
      return 2;
    }
  }
  if (write_dir != nullptr) return write_movies(write_dir, depths);
  const double a = first_frames(depths, kFrameCounts[0]);
  if (first_frames(depths, kFrameCounts[1]) < 0) return 1;
  const double b = first_frames(depths, kFrameCounts[2]);
  if (a <= 0 || b < 0) return 1;
  std::printf("first 30 frames: 500-frame movie %.2f s, 20000-frame movie %.2f s, ratio %.2f\n", a, b, b / a);
  return 0;
}
