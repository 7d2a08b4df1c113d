// Sound to the track's layout: libsoxr resamples to 48 kHz, and mono is spread to both channels.

#include "base/handle.h"
#include "engine/media/sound_decode.h"
#include "engine/media/sound_schedule.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {
// Input frames resampled between looks at the stop flag: a few milliseconds of work.
constexpr std::size_t kStretch = 64 * 1024;
}  // namespace

std::expected<DecodedSound, std::string> resample_to_track(const DecodedSound& sound, const std::atomic<bool>* stop) {
  const std::size_t frames = sound.frames();
  const unsigned channels = sound.channels == 2 ? 2 : 1;
  DecodedSound out{.samples = {}, .rate = kTrackRate, .channels = static_cast<std::uint16_t>(channels)};
  if (sound.rate == kTrackRate || frames == 0) {
    out.samples.assign(sound.samples.begin(), sound.samples.begin() + static_cast<std::ptrdiff_t>(frames * channels));
    return out;
  }
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  Handle<soxr, soxr_delete> resampler(soxr_create(sound.rate, kTrackRate, channels, &error, &io, &quality, nullptr));
  if (error != nullptr || !resampler)
    return std::unexpected(std::string("resampling failed: ") + (error ? error : "no resampler"));
  // Room for every output frame plus the rounding of the ratio.
  const auto out_frames = static_cast<std::size_t>(std::ceil(frames * double{kTrackRate} / sound.rate)) + 16;
  out.samples.resize(out_frames * channels);
  std::size_t in_at = 0, out_at = 0;
  // The stretches, then a call without input that flushes what the filter still holds.
  for (bool flushed = false; !flushed && out_at < out_frames;) {
    if (stop != nullptr && stop->load()) return std::unexpected("stopped");
    const std::size_t take = std::min(kStretch, frames - in_at);
    const float* in = take > 0 ? sound.samples.data() + in_at * channels : nullptr;
    std::size_t used = 0, made = 0;
    error = soxr_process(resampler.get(), in, take, &used, out.samples.data() + out_at * channels, out_frames - out_at,
                         &made);
    if (error != nullptr) return std::unexpected(std::string("resampling failed: ") + error);
    in_at += used;
    out_at += made;
    flushed = take == 0 && made == 0;
  }
  out.samples.resize(out_at * channels);
  return out;
}

std::expected<std::vector<float>, std::string> to_track_format(const DecodedSound& sound) {
  auto resampled = resample_to_track(sound);
  if (!resampled) return std::unexpected(resampled.error());
  if (resampled->channels == 2) return std::move(resampled->samples);
  std::vector<float> stereo(resampled->samples.size() * 2);
  for (std::size_t i = 0; i < resampled->samples.size(); ++i) {
    stereo[2 * i] = stereo[2 * i + 1] = resampled->samples[i];
  }
  return stereo;
}

}  // namespace kestrel
