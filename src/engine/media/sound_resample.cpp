// Sound to the track's layout: libsoxr resamples to 48 kHz, and mono is spread to both channels.

#include <soxr.h>

#include <cmath>

#include "engine/media/sound_decode.h"

namespace kestrel {

namespace {
constexpr double kTrackRate = 48000.0;
}

std::expected<std::vector<float>, std::string> to_track_format(const DecodedSound& sound) {
  const std::size_t frames = sound.frames();
  const unsigned channels = sound.channels == 2 ? 2 : 1;
  std::vector<float> resampled;
  if (sound.rate == kTrackRate || frames == 0) {
    resampled.assign(sound.samples.begin(), sound.samples.begin() + static_cast<std::ptrdiff_t>(frames * channels));
  } else {
    // Room for every output frame plus the rounding of the ratio.
    const auto out_frames = static_cast<std::size_t>(std::ceil(frames * kTrackRate / sound.rate)) + 16;
    resampled.resize(out_frames * channels);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_error_t error = soxr_oneshot(sound.rate, kTrackRate, channels, sound.samples.data(), frames, nullptr,
                                          resampled.data(), out_frames, &done, &io, &quality, nullptr)) {
      return std::unexpected(std::string("resampling failed: ") + error);
    }
    resampled.resize(done * channels);
  }
  if (channels == 2) return resampled;
  std::vector<float> stereo(resampled.size() * 2);
  for (std::size_t i = 0; i < resampled.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = resampled[i];
  return stereo;
}

}  // namespace kestrel
