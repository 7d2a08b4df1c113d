#include "engine/media/sound_stream_runs.h"

#include "base/saturate.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

using swf::SoundFormat;

namespace {

// Lays `part` (frames of `channels`) into `run` from frame `at` on: what `run` holds past `at` is
// cut, and a gap before it is silence.
void lay_at(std::vector<float>& run, std::uint16_t channels, std::size_t at, std::span<const float> part) {
  run.resize(at * channels, 0.0f);
  run.insert(run.end(), part.begin(), part.end());
}

}  // namespace

DecodeResult StreamRuns::decode(std::span<const ScheduledBlock> blocks) {
  DecodedSound out{
      .samples = {}, .rate = coded_rate(coding_), .channels = static_cast<std::uint16_t>(coding_.stereo ? 2 : 1)};
  switch (coding_.format) {
    case SoundFormat::UncompressedNativeEndian:
    case SoundFormat::Uncompressed:
    case SoundFormat::Adpcm:
      for (const ScheduledBlock& block : blocks) {
        if (stop_ != nullptr && stop_->load()) return std::unexpected(SoundDecodeError{"stopped"});
        if (block.data.empty()) continue;  // an empty block holds no samples
        auto part = coding_.format == SoundFormat::Adpcm
                        ? decode_adpcm(coding_, block.data)
                        : std::expected<DecodedSound, std::string>(decode_pcm(coding_, block.data));
        if (!part) return std::unexpected(SoundDecodeError{part.error()});
        lay_at(out.samples, out.channels, block_start(blocks, block, out.rate), part->samples);
      }
      return out;
    case SoundFormat::Mp3: return decode_mp3(blocks, out);
    case SoundFormat::Speex: return decode_speex(blocks, out);
    default: return std::unexpected(SoundDecodeError{"no decoder for this format"});
  }
}

DecodeResult StreamRuns::lay_ffmpeg_answer(std::span<const ScheduledBlock> blocks, DecodeResult whole) const {
  if (!whole) return whole;
  const double scale = static_cast<double>(whole->rate) / coded_rate(coding_);
  DecodedSound out{.samples = {}, .rate = whole->rate, .channels = whole->channels};
  std::uint64_t coded = 0;
  std::size_t from = 0;
  for (const ScheduledBlock& block : blocks) {
    coded += block.data.size() / 64 * 256;
    const std::size_t to = std::min(whole->frames(), static_cast<std::size_t>(std::llround(coded * scale)));
    if (to > from) {
      const auto part = std::span(whole->samples).subspan(from * whole->channels, (to - from) * whole->channels);
      lay_at(out.samples, out.channels, block_start(blocks, block, out.rate), part);
    }
    from = std::max(from, to);
  }
  return out;
}

std::size_t StreamRuns::block_start(std::span<const ScheduledBlock> blocks, const ScheduledBlock& block,
                                    std::uint32_t rate) const {
  return static_cast<std::size_t>(
      std::llround((block.frame - blocks.front().frame) * static_cast<double>(rate) / frame_rate_));
}

// MP3STREAMSOUNDDATA: SampleCount UI16, SeekSamples SI16, MP3 frames. The first block of a run
// says how many decoded samples precede its frame's start; they are dropped, so the run begins
// on its frame. MP3 frames do not end with the blocks, so the run plays as decoded.
DecodeResult StreamRuns::decode_mp3(std::span<const ScheduledBlock> blocks, DecodedSound& out) {
  std::int64_t seek = 0;
  for (const ScheduledBlock& block : blocks) {
    if (stop_ != nullptr && stop_->load()) return std::unexpected(SoundDecodeError{"stopped"});
    if (block.data.size() < 4) continue;
    if (&block == &blocks.front()) seek = static_cast<std::int16_t>(block.data[2] | block.data[3] << 8);
    if (auto decoded = mp3_.decode(block.data.subspan(4), out); !decoded) {
      return std::unexpected(SoundDecodeError{decoded.error()});
    }
  }
  const std::size_t drop =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(seek, 0)), out.frames());
  out.samples.erase(out.samples.begin(), out.samples.begin() + static_cast<std::ptrdiff_t>(drop * out.channels));
  return std::move(out);
}

// Each block is a packet of Speex frames, decoded whole. A run's blocks hold about its frames'
// time; what they code beyond twice that (a hostile block of zero bytes codes 512 samples a byte)
// is not decoded.
DecodeResult StreamRuns::decode_speex(std::span<const ScheduledBlock> blocks, DecodedSound& out) {
  out.channels = 1;
  const auto span = block_start(blocks, blocks.back(), out.rate) + saturate_cast<std::size_t>(out.rate / frame_rate_);
  const std::size_t most = 2 * span + kSpeexFrameSamples;
  for (const ScheduledBlock& block : blocks) {
    if (stop_ != nullptr && stop_->load()) return std::unexpected(SoundDecodeError{"stopped"});
    if (auto decoded = speex_.decode(block.data, out, most); !decoded) {
      return std::unexpected(SoundDecodeError{decoded.error()});
    }
  }
  return std::move(out);
}

}  // namespace kestrel
