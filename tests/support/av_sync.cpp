/*
 * Builds a short SWF whose white flash and tone share a frame, then measures when each turns up in
 * an encoded file. The measuring runs ffmpeg twice: the picture pass parses the log on stderr, the
 * sound pass scans raw samples on stdout. Both results are in seconds, so a caller can subtract
 * one from the other.
 */
#include "support/av_sync.h"

#include "support/real_ffmpeg.h"
#include "support/sound_movies.h"
#include "support/swf_builder.h"

#include <cstdlib>
#include <string>

namespace kestrel::test {

swf::Bytes blink_and_tone_movie(std::uint16_t rate_8_8, std::uint32_t frames, std::uint32_t blink_frame) {
  constexpr std::uint16_t kTone = 1, kWhite = 2;
  const swf::Rect stage{0, 64 * 20, 0, 48 * 20};
  SwfBuilder b;
  b.stage(stage).frame_rate(rate_8_8);
  b.add(swf::SetBackgroundColor{.color = {0, 0, 0, 255}});
  // 44.1 kHz, so the track's resampling leaves the tone's start where it is.
  b.add(pcm_sound(kTone, tone(1000, 44100, 0.2), 3));
  b.add(rect_shape(kWhite, stage, {255, 255, 255, 255}));
  for (std::uint32_t f = 0; f < frames; ++f) {
    // Frames count from 0, and both tags go in before show_frame closes the frame, which ties them
    // together. A blink_frame of `frames` or more gives neither.
    if (f == blink_frame) {
      b.add(place(kWhite, 1));
      b.add(start_sound(kTone));
    }
    b.show_frame();
  }
  return b.end().fws();
}

AvMoments blink_and_sound(const std::filesystem::path& file) {
  AvMoments m;
  // showinfo writes each frame's time and mean level ("pts_time:1 ... mean:[235 128 128]").
  auto video = run_ffmpeg({"-v", "info", "-i", file.string(), "-map", "0:v:0", "-vf", "showinfo", "-f", "null", "-"});
  const std::string& info = video.stderr_bytes;
  for (std::size_t at = info.find("pts_time:"); at != std::string::npos; at = info.find("pts_time:", at + 1)) {
    const auto mean = info.find("mean:[", at);
    if (mean == std::string::npos) break;
    // The first mean is luma; atoi stops at the blank, so "235 128 128" reads as 235.
    if (std::atoi(info.c_str() + mean + 6) > 128) {
      m.blink = std::atof(info.c_str() + at + 9);
      break;
    }
  }
  // Silence fills gaps and a late start, which makes a sample's index its time.
  auto audio = run_ffmpeg({"-v", "error", "-i", file.string(), "-map", "0:a:0", "-af", "aresample=async=1:first_pts=0",
                           "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  for (std::size_t i = 0; i + 1 < audio.stdout_bytes.size(); i += 2) {
    const auto lo = static_cast<std::uint8_t>(audio.stdout_bytes[i]);
    const auto hi = static_cast<std::uint8_t>(audio.stdout_bytes[i + 1]);
    const auto v = static_cast<std::int16_t>(lo | (hi << 8));
    if (std::abs(v) > 4000) {
      // i counts bytes, two per mono sample: i = 96000 is sample 48000, or 1.0 s.
      m.sound = static_cast<double>(i / 2) / 48000;
      break;
    }
  }
  return m;
}

}  // namespace kestrel::test
