// Nellymoser decoding through FFmpeg: how many FFmpeg runs, and how long, for many small sounds
// decoded one call each or all in one call, and long sounds decoded whole (Speex beside it, by
// libspeex in the program).
//
//   build/bench/nellymoser_decode_bench --sounds N [--packet-bytes B] --alone|--together
//       N Nellymoser sounds of one packet of B bytes (64: an event sound of one block; 448: a
//       stream block of a 12 fps movie at 22 kHz), each in a call of its own or all in one.
//   build/bench/nellymoser_decode_bench --long SECONDS
//       A Nellymoser (8 kHz) and a Speex sound of that length, silent but for a one-second
//       beep ten seconds before the end: the decoded length and where the beep is heard.

#include "base/log.h"
#include "bench_support.h"
#include "engine/media/sound_decode.h"
#include "support/sound_movies.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using namespace kestrel;

std::filesystem::path work_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("nellymoser_decode_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

test::FlvSound encode(const std::string& source, const std::string& codec, const std::filesystem::path& dir) {
  auto out = test::ffmpeg_flv_sound(source, codec, dir);
  if (out.packets.empty()) {
    std::fprintf(stderr, "ffmpeg could not make the sound\n");
    std::exit(1);
  }
  return out;
}

// FFmpeg behind a script that counts its runs.
struct CountedFfmpeg {
  explicit CountedFfmpeg(const std::filesystem::path& dir) : runs(dir / "runs") {
    const auto script = dir / "ffmpeg";
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\necho >> '%s'\nexec ffmpeg \"$@\"\n", runs.c_str());
    std::fclose(f);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    settings.ffmpeg_path = script;
  }
  std::size_t count() const {
    std::error_code ec;
    return static_cast<std::size_t>(std::filesystem::file_size(runs, ec));
  }
  std::filesystem::path runs;
  AppSettings settings;
};

int many_sounds(unsigned sounds, unsigned packet_bytes, bool together) {
  const auto dir = work_dir();
  // About 60 s of a 22 kHz tone, cut into packets of the size asked for.
  const test::FlvSound tone = encode("sine=frequency=440:sample_rate=22050:duration=60", "nellymoser", dir);
  swf::Bytes all;
  for (const auto& p : tone.packets) all.insert(all.end(), p.begin(), p.end());
  std::vector<SoundPackets> list;
  for (unsigned i = 0; i < sounds; ++i) {
    const std::size_t at = (std::size_t{i} * packet_bytes) % (all.size() - packet_bytes) / 64 * 64;
    list.push_back({SoundBytes(all).subspan(at, packet_bytes)});
  }
  CountedFfmpeg ffmpeg(dir);
  const auto t0 = bench::Clock::now();
  std::size_t failed = 0, frames = 0;
  if (together) {
    for (const DecodeResult& r : decode_many_with_ffmpeg(tone.coding, list, ffmpeg.settings, nullptr)) {
      r ? frames += r->frames() : ++failed;
      if (!r && failed == 1) std::fprintf(stderr, "first failure: %s\n", r.error().text.c_str());
    }
  } else {
    for (const SoundPackets& sound : list) {
      const DecodeResult r = decode_with_ffmpeg(tone.coding, sound, ffmpeg.settings);
      r ? frames += r->frames() : ++failed;
      if (!r && failed == 1) std::fprintf(stderr, "first failure: %s\n", r.error().text.c_str());
    }
  }
  const double secs = bench::seconds_since(t0);
  const std::size_t runs = ffmpeg.count();
  std::filesystem::remove_all(dir);
  std::printf(
      "nellymoser_decode_bench: %u sounds of %u bytes %s: %zu FFmpeg runs, %.3f s, %zu sample frames, %zu failed\n",
      sounds, packet_bytes, together ? "in one call" : "one call each", runs, secs, frames, failed);
  return failed == 0 ? 0 : 1;
}

int long_sounds(unsigned seconds) {
  const auto dir = work_dir();
  int status = 0;
  struct Row {
    const char* name;
    const char* codec;
    std::uint32_t rate;
  };
  for (const Row& row : {Row{"Nellymoser", "nellymoser", 8000}, Row{"Speex", "libspeex", 16000}}) {
    const double beep = seconds - 10.0;
    const std::string source = "aevalsrc='if(between(t," + std::to_string(beep) + "," + std::to_string(beep + 1) +
                               "),0.5*sin(2*PI*440*t),0)':s=" + std::to_string(row.rate) +
                               ":d=" + std::to_string(seconds);
    const test::FlvSound coded = encode(source, row.codec, dir);
    const SoundPackets sound(coded.packets.begin(), coded.packets.end());
    const auto t0 = bench::Clock::now();
    DecodeResult r = DecodedSound{};
    if (coded.coding.format == swf::SoundFormat::Speex) {
      SpeexDecoder decoder;
      for (SoundBytes packet : sound) {
        if (auto decoded = decoder.decode(packet, *r); !decoded) {
          r = std::unexpected(SoundDecodeError{decoded.error()});
          break;
        }
      }
    } else {
      r = decode_with_ffmpeg(coded.coding, sound, AppSettings{});
    }
    const double secs = bench::seconds_since(t0);
    if (!r) {
      std::printf("%s %u s: failed: %s\n", row.name, seconds, r.error().text.c_str());
      status = 1;
      continue;
    }
    std::vector<std::int16_t> pcm;
    for (float s : r->samples) pcm.push_back(static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767));
    const auto onsets = test::onsets(pcm, r->rate);
    std::printf("%s %u s (%zu packets, %u Hz): decoded %.3f s at %u Hz, %u channel(s), beep put at %.1f s heard at",
                row.name, seconds, sound.size(), row.rate, static_cast<double>(r->frames()) / r->rate, r->rate,
                r->channels, beep);
    for (double t : onsets) std::printf(" %.3f s", t);
    std::printf(" (%.2f loud s, %.1f Hz), in %.3f s\n", test::loud_seconds(pcm, r->rate),
                test::dominant_frequency(pcm, r->rate, static_cast<std::size_t>((beep + 0.1) * r->rate),
                                         static_cast<std::size_t>((beep + 0.9) * r->rate)),
                secs);
  }
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned sounds = 0, packet_bytes = 64, seconds = 0;
  bool together = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--sounds" && has_value) {
      sounds = bench::parse_u32(argv[++i]).value_or(0);
    } else if (arg == "--packet-bytes" && has_value) {
      packet_bytes = std::max<unsigned>(64, bench::parse_u32(argv[++i]).value_or(64));
    } else if (arg == "--long" && has_value) {
      seconds = bench::parse_u32(argv[++i]).value_or(0);
    } else if (arg == "--together" || arg == "--alone") {
      together = arg == "--together";
    } else {
      std::fprintf(stderr,
                   "usage: nellymoser_decode_bench --sounds N [--packet-bytes B] --alone|--together\n"
                   "       nellymoser_decode_bench --long SECONDS\n");
      return 2;
    }
  }
  log::set_max_level(log::Level::Error);
  if (seconds > 10) return long_sounds(seconds);
  if (sounds > 0) return many_sounds(sounds, packet_bytes, together);
  std::fprintf(stderr, "nothing to do: give --sounds N or --long SECONDS (above 10)\n");
  return 2;
}
