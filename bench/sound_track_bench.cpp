// The sound track of a long movie with many sounds: a 100-second movie at 30 frames per second
// with dozens of uncompressed event sounds (every rate, mono and stereo, some looped) started all
// through it, and a 22 kHz stereo stream playing in every frame. Prints the time to build the
// track (decode, resample, mix, write the WAV) and the process's peak memory.
//
//   build/bench/sound_track_bench [--sounds N]

#include "base/log.h"
#include "bench_support.h"
#include "engine/pipeline/sound_track.h"
#include "support/sound_movies.h"
#include "support/swf_builder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using namespace kestrel;

constexpr std::uint16_t kFrames = 3000;  // 100 s at 30 frames per second
constexpr std::uint32_t kStreamRate = 22050;
constexpr std::uint32_t kBlock = kStreamRate / 30;

swf::Bytes long_movie(unsigned sounds) {
  test::SwfBuilder b;
  b.frame_rate(30 * 256);
  const std::uint32_t rates[4] = {5512, 11025, 22050, 44100};
  for (unsigned i = 0; i < sounds; ++i) {
    const std::uint8_t code = static_cast<std::uint8_t>(i % 4);
    const bool stereo = i % 3 == 0;
    const double seconds = 0.5 + (i % 6) * 0.5;
    b.add(test::pcm_sound(static_cast<std::uint16_t>(i + 1), test::tone(200 + 20 * i, rates[code], seconds, stereo),
                          code, stereo));
  }
  b.add(test::pcm_stream_head(2, true, kBlock));
  const auto stream = test::tone(330, kStreamRate, 1.0, true);  // one second, repeated
  for (std::uint16_t f = 0; f < kFrames; ++f) {
    const std::size_t at = (f % 30) * kBlock * 2;
    b.add(test::pcm_block(std::vector<std::int16_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                                    stream.begin() + static_cast<std::ptrdiff_t>(at + kBlock * 2))));
    // Every sound starts three times over the movie, every fourth one looped twice.
    for (unsigned i = 0; i < sounds; ++i) {
      if (f % 1000 != (i * 997 / sounds) % 1000) continue;
      swf::SoundInfo info;
      if (i % 4 == 0) info.loop_count = 2;
      b.add(test::start_sound(static_cast<std::uint16_t>(i + 1), info));
    }
    b.show_frame();
  }
  return b.end().fws();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned sounds = 48;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sounds") == 0 && i + 1 < argc) {
      sounds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: sound_track_bench [--sounds N]\n");
      return 2;
    }
  }
  log::set_max_level(log::Level::Error);
  const swf::Bytes movie = long_movie(sounds);
  const auto wav = std::filesystem::temp_directory_path() / "sound_track_bench.wav";
  const double cpu0 = bench::cpu_seconds();
  const auto t0 = bench::Clock::now();
  auto made = extract_sound_track(movie, wav, AppSettings{});
  const double secs = bench::seconds_since(t0);
  const double cpu = bench::cpu_seconds() - cpu0;
  std::error_code ec;
  const auto size = std::filesystem::file_size(wav, ec);
  std::filesystem::remove(wav, ec);
  if (!made) {
    std::fprintf(stderr, "sound track failed: %s\n", made.error().error.display().c_str());
    return 1;
  }
  // On a busy machine the wall time waits for other work; the CPU time is the track's own.
  std::printf("movie %.1f MiB, track %.1f MiB, %.3f s of CPU\n", movie.size() / 1048576.0, size / 1048576.0, cpu);
  std::printf("sound_track_bench: 100 s movie, %u sounds, built in %.3f s, peak %.1f MiB\n", sounds + 1, secs,
              bench::peak_rss_kib() / 1024.0);
  return 0;
}
