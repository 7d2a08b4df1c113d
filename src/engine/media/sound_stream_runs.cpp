#include "engine/media/sound_stream_runs.h"

#include "base/saturate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kestrel {

using swf::SoundFormat;

namespace {

// A run whose blocks need more than this change of speed to stay with their frames is not
// stretched: its blocks hold far more or fewer samples than their frames last (a block without
// samples, a wrong rate), and such a block starts on its frame after silence or a cut.
constexpr double kMostStretch = 0.02;
// An MP3 run whose blocks' counts stand for more or less than this share beyond its frames'
// time plays as decoded, as it always has, rather than broken at every block.
constexpr double kMp3CountsOff = 0.1;

// Windowed-sinc interpolation for a stretch of a run played faster or slower: 32 taps, Kaiser
// window (beta 8), the taps tabled at 256 phases and interpolated between them. Only runs whose
// blocks drift from their frames go through it; the others are copied as decoded.
constexpr int kHalfTaps = 16;
constexpr int kPhases = 256;

struct SincTable {
  std::array<std::array<float, 2 * kHalfTaps>, kPhases + 1> taps{};
  SincTable() {
    const auto bessel_i0 = [](double x) {
      double sum = 1, term = 1;
      for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
      }
      return sum;
    };
    constexpr double kBeta = 8.0;
    for (int p = 0; p <= kPhases; ++p) {
      const double phase = static_cast<double>(p) / kPhases;
      double sum = 0;
      std::array<double, 2 * kHalfTaps> h{};
      for (int j = 0; j < 2 * kHalfTaps; ++j) {
        const double t = (j - kHalfTaps + 1) - phase;  // the tap's distance from the point
        const double sinc = t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        const double edge = t / kHalfTaps;
        h[j] = std::abs(edge) >= 1 ? 0 : sinc * bessel_i0(kBeta * std::sqrt(1 - edge * edge)) / bessel_i0(kBeta);
        sum += h[j];
      }
      for (int j = 0; j < 2 * kHalfTaps; ++j) taps[p][j] = static_cast<float>(h[j] / sum);
    }
  }
};

const SincTable& sinc_table() {
  static const SincTable table;
  return table;
}

// One stretch of a laid run: output frames [out_from, out_to) read the run's decoded frames from
// `in_from` on, `step` of them an output frame (1: as decoded).
struct Stretch {
  double in_from = 0;
  double out_from = 0;
  double out_to = 0;
  double step = 1;
};

// Output frames interpolated between looks at the stop flag: some milliseconds of work.
constexpr std::size_t kStopEvery = 64 * 1024;

// Writes `s` into `out` (frames of `channels`) from `in` (`in_frames` frames); false when `stop`
// was set.
bool lay_stretch(const Stretch& s, std::span<const float> in, std::size_t in_frames, std::uint16_t channels,
                 std::vector<float>& out, const std::atomic<bool>* stop) {
  const auto first = static_cast<std::size_t>(std::max(0.0, std::ceil(s.out_from)));
  const auto last = std::min(out.size() / channels, static_cast<std::size_t>(std::max(0.0, std::ceil(s.out_to))));
  const bool copies = s.step == 1.0 && s.in_from == std::floor(s.in_from) && s.out_from == std::floor(s.out_from);
  if (copies) {
    const auto shift = static_cast<std::int64_t>(s.in_from) - static_cast<std::int64_t>(s.out_from);
    for (std::size_t m = first; m < last; ++m) {
      const std::int64_t k = static_cast<std::int64_t>(m) + shift;
      if (k < 0) continue;
      if (static_cast<std::size_t>(k) >= in_frames) break;
      std::copy_n(in.begin() + k * channels, channels, out.begin() + static_cast<std::ptrdiff_t>(m * channels));
    }
    return true;
  }
  const SincTable& table = sinc_table();
  std::array<float, 2 * kHalfTaps> taps{};
  for (std::size_t m = first; m < last; ++m) {
    if ((m - first) % kStopEvery == kStopEvery - 1 && stop != nullptr && stop->load()) return false;
    const double u = s.in_from + (static_cast<double>(m) - s.out_from) * s.step;
    if (u >= static_cast<double>(in_frames)) break;
    const double whole = std::floor(u);
    const double p = (u - whole) * kPhases;
    const auto p0 = std::min(static_cast<int>(p), kPhases - 1);
    const auto t = static_cast<float>(p - p0);
    for (int j = 0; j < 2 * kHalfTaps; ++j)
      taps[j] = table.taps[p0][j] + t * (table.taps[p0 + 1][j] - table.taps[p0][j]);
    const auto base = static_cast<std::int64_t>(whole) - kHalfTaps + 1;
    for (std::uint16_t c = 0; c < channels; ++c) {
      float sum = 0;
      for (int j = 0; j < 2 * kHalfTaps; ++j) {
        const std::int64_t k = base + j;
        if (k >= 0 && static_cast<std::size_t>(k) < in_frames)
          sum += in[static_cast<std::size_t>(k) * channels + c] * taps[j];
      }
      out[m * channels + c] = sum;
    }
  }
  return true;
}

// The samples at `rate` from the start of root frame `from` to the start of `to`.
double samples_between(std::uint32_t from, std::uint32_t to, double rate, double frame_rate) {
  return static_cast<double>(to - from) * rate / frame_rate;
}

}  // namespace

DecodeResult hold_to_frames(DecodedSound whole, std::span<const std::size_t> starts,
                            std::span<const ScheduledBlock> blocks, double frame_rate, std::size_t unit,
                            const std::atomic<bool>* stop) {
  const std::size_t n = whole.frames();
  if (blocks.empty() || n == 0 || starts.size() != blocks.size()) return whole;
  const double rate = whole.rate;
  const double tolerance = static_cast<double>(unit) + std::ceil(rate / 1000);
  const auto target = [&](std::size_t b) {
    return std::round(samples_between(blocks.front().frame, blocks[b].frame, rate, frame_rate));
  };
  std::vector<Stretch> stretches;
  std::size_t anchor = 0;  // the block last held to its frame
  double anchor_in = 0, anchor_out = 0, step = 1;
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    const double in = static_cast<double>(std::min(starts[b], n));
    const double at = target(b);
    if (std::abs(at - (anchor_out + (in - anchor_in) / step)) <= tolerance) continue;
    // Played one after another, block b would start too far from its frame. The stretch since
    // the last anchor is played at the speed that brings it there, if that speed is near one
    // and keeps the blocks between near their frames too; else it plays on, and block b starts
    // on its frame after silence or with the stretch's end cut.
    const double span_in = in - anchor_in, span_out = at - anchor_out;
    bool smooth = span_in > 0 && span_out > 0 && std::abs(span_out / span_in - 1) <= kMostStretch;
    const double new_step = smooth ? span_in / span_out : 1;
    for (std::size_t i = anchor + 1; smooth && i < b; ++i) {
      const double placed = anchor_out + (static_cast<double>(std::min(starts[i], n)) - anchor_in) / new_step;
      smooth = std::abs(target(i) - placed) <= 2 * tolerance;
    }
    if (smooth) {
      stretches.push_back({anchor_in, anchor_out, at, new_step});
      step = new_step;
    } else {
      stretches.push_back({anchor_in, anchor_out, std::min(at, anchor_out + span_in / step), step});
      step = 1;
    }
    anchor = b;
    anchor_in = in;
    anchor_out = at;
  }
  stretches.push_back({anchor_in, anchor_out, anchor_out + (static_cast<double>(n) - anchor_in) / step, step});
  if (stretches.size() == 1 && step == 1) return whole;  // played as decoded
  double length = 0;
  for (const Stretch& s : stretches) length = std::max(length, s.out_to);
  DecodedSound out{.samples = {}, .rate = whole.rate, .channels = whole.channels};
  out.samples.assign(static_cast<std::size_t>(std::ceil(length)) * whole.channels, 0.0f);
  for (const Stretch& s : stretches) {
    if ((stop != nullptr && stop->load()) || !lay_stretch(s, whole.samples, n, whole.channels, out.samples, stop)) {
      return std::unexpected(SoundDecodeError{"stopped"});
    }
  }
  return out;
}

// Of the counts [fewest, most] that block b's bytes allow, the one it holds: the samples up to
// its frame's end rounded down, less those up to its own start, as encoders count them; failing
// that, the header's count; failing both, the nearer to the first.
std::size_t StreamRuns::adpcm_count(std::span<const ScheduledBlock> blocks, std::size_t b, std::size_t fewest,
                                    std::size_t most) const {
  const double rate = coded_rate(coding_);
  const auto samples_to = [&](std::uint32_t frame) {
    return std::floor(samples_between(blocks.front().frame, frame, rate, frame_rate_) + 1e-9);
  };
  const std::uint32_t next = b + 1 < blocks.size() ? blocks[b + 1].frame : blocks[b].frame + 1;
  const auto counted = static_cast<std::size_t>(std::max(0.0, samples_to(next) - samples_to(blocks[b].frame)));
  if (counted >= fewest && counted <= most) return counted;
  if (block_count_ >= fewest && block_count_ <= most) return block_count_;
  return std::clamp(counted, fewest, most);
}

DecodeResult StreamRuns::decode(std::span<const ScheduledBlock> blocks) {
  DecodedSound out{
      .samples = {}, .rate = coded_rate(coding_), .channels = static_cast<std::uint16_t>(coding_.stereo ? 2 : 1)};
  switch (coding_.format) {
    case SoundFormat::UncompressedNativeEndian:
    case SoundFormat::Uncompressed:
    case SoundFormat::Adpcm: {
      std::vector<std::size_t> starts;
      starts.reserve(blocks.size());
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        const ScheduledBlock& block = blocks[b];
        if (stop_ != nullptr && stop_->load()) return std::unexpected(SoundDecodeError{"stopped"});
        starts.push_back(out.frames());
        if (block.data.empty()) continue;  // an empty block holds no samples
        auto part = coding_.format == SoundFormat::Adpcm
                        ? decode_adpcm(coding_, block.data)
                        : std::expected<DecodedSound, std::string>(decode_pcm(coding_, block.data));
        if (!part) return std::unexpected(SoundDecodeError{part.error()});
        std::size_t count = part->frames();
        if (coding_.format == SoundFormat::Adpcm)
          count = adpcm_count(blocks, b, adpcm_fewest(coding_, block.data, count), count);
        out.samples.insert(out.samples.end(), part->samples.begin(),
                           part->samples.begin() + static_cast<std::ptrdiff_t>(count * out.channels));
      }
      return hold_to_frames(std::move(out), starts, blocks, frame_rate_, 1, stop_);
    }
    case SoundFormat::Mp3: return decode_mp3(blocks, out);
    case SoundFormat::Speex: return decode_speex(blocks, out);
    default: return std::unexpected(SoundDecodeError{"no decoder for this format"});
  }
}

DecodeResult StreamRuns::lay_ffmpeg_answer(std::span<const ScheduledBlock> blocks, DecodeResult whole) const {
  if (!whole) return whole;
  const double scale = static_cast<double>(whole->rate) / coded_rate(coding_);
  std::vector<std::size_t> starts;
  starts.reserve(blocks.size());
  std::uint64_t coded = 0;
  for (const ScheduledBlock& block : blocks) {
    starts.push_back(static_cast<std::size_t>(std::llround(static_cast<double>(coded) * scale)));
    coded += block.data.size() / 64 * 256;
  }
  const auto unit = static_cast<std::size_t>(std::ceil(256 * scale));
  return hold_to_frames(std::move(*whole), starts, blocks, frame_rate_, unit, stop_);
}

// MP3STREAMSOUNDDATA: SampleCount UI16, SeekSamples SI16, MP3 frames. The first block of a run
// says how many decoded samples precede its frame's start; they are dropped, so the run begins
// on its frame. MP3 frames do not end with the blocks, but each block's count says how many
// samples its frame stands for, so the counts before a block say where its frame starts in the
// decoded run, to the sample (a later block's seek only says where to start when playing from
// it), and the run is held to its frames as the others are. A run whose counts do not add up
// to what it decodes to (within three MP3 frames: the coder's delay and padding), or that stands
// for far more or less than its frames last (FFmpeg's own writer gives each frame one MP3
// frame's samples), plays as decoded.
DecodeResult StreamRuns::decode_mp3(std::span<const ScheduledBlock> blocks, DecodedSound& out) {
  std::int64_t seek = 0;
  std::vector<std::size_t> starts;  // where each block starts, by the counts before it
  starts.reserve(blocks.size());
  std::int64_t sum = 0;
  for (const ScheduledBlock& block : blocks) {
    if (stop_ != nullptr && stop_->load()) return std::unexpected(SoundDecodeError{"stopped"});
    starts.push_back(static_cast<std::size_t>(sum));
    if (block.data.size() < 4) continue;
    if (&block == &blocks.front()) seek = static_cast<std::int16_t>(block.data[2] | block.data[3] << 8);
    sum += block.data[0] | block.data[1] << 8;
    if (auto decoded = mp3_.decode(block.data.subspan(4), out); !decoded) {
      return std::unexpected(SoundDecodeError{decoded.error()});
    }
  }
  const std::size_t drop =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(seek, 0)), out.frames());
  out.samples.erase(out.samples.begin(), out.samples.begin() + static_cast<std::ptrdiff_t>(drop * out.channels));
  const auto frame_samples = static_cast<std::int64_t>(out.rate >= 32000 ? 1152 : 576);
  const auto decoded = static_cast<std::int64_t>(out.frames() + drop);
  const double lasts = samples_between(blocks.front().frame, blocks.back().frame + 1, out.rate, frame_rate_);
  if (out.frames() == 0 || std::abs(sum + std::max<std::int64_t>(seek, 0) - decoded) > 3 * frame_samples ||
      std::abs(static_cast<double>(sum) - lasts) > kMp3CountsOff * lasts + 2.0 * frame_samples) {
    return std::move(out);
  }
  return hold_to_frames(std::move(out), starts, blocks, frame_rate_, 1, stop_);
}

// Each block is a packet of Speex frames, decoded whole, and the run is held to its frames as the
// others are, within one 20 ms frame. A run's blocks hold about its frames' time; what they code
// beyond twice that (a hostile block of zero bytes codes 512 samples a byte) is not decoded.
DecodeResult StreamRuns::decode_speex(std::span<const ScheduledBlock> blocks, DecodedSound& out) {
  out.channels = 1;
  const auto span =
      saturate_cast<std::size_t>(samples_between(blocks.front().frame, blocks.back().frame + 1, out.rate, frame_rate_));
  const std::size_t most = 2 * span + kSpeexFrameSamples;
  std::vector<std::size_t> starts;
  starts.reserve(blocks.size());
  for (const ScheduledBlock& block : blocks) {
    if (stop_ != nullptr && stop_->load()) return std::unexpected(SoundDecodeError{"stopped"});
    starts.push_back(out.frames());
    if (auto decoded = speex_.decode(block.data, out, most); !decoded) {
      return std::unexpected(SoundDecodeError{decoded.error()});
    }
  }
  return hold_to_frames(std::move(out), starts, blocks, frame_rate_, kSpeexFrameSamples, stop_);
}

}  // namespace kestrel
