// Mixing the schedule into the track. Sounds are decoded once and resampled to the track's
// layout; every play of a sound (a start with its loops, or a run of stream blocks) becomes a
// placement that points at its samples, and the track is summed from the placements one chunk at
// a time as it is written, so memory holds the decoded sounds and one chunk of the track.

#include "engine/media/sound_track_mix.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "base/log.h"
#include "engine/media/sound_decode.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel_lib::engine::audio";
constexpr std::uint32_t kTrackRate = 48000;
constexpr std::uint16_t kTrackChannels = 2;
// In and out points and envelope positions count samples at this rate.
constexpr double kPointRate = 44100.0;

using Samples = std::shared_ptr<const std::vector<float>>;  // 48 kHz stereo, interleaved

// One play of decoded samples on the track: from `start` (a track frame), the frames
// [begin, begin + length) of `samples`, repeated to `end`.
struct Placement {
  Samples samples;
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive; the loops' end, or where a stop or the track cut it
  std::size_t begin = 0;
  std::size_t length = 0;
  const std::vector<swf::SoundEnvelopePoint>* envelope = nullptr;  // the start's, or none
  std::optional<std::uint16_t> sound_id;                           // event sounds only
};

std::int64_t point_to_frames(std::uint32_t point) {
  return std::llround(static_cast<double>(point) * kTrackRate / kPointRate);
}

// The envelope's left and right level `offset` track frames into the play: levels between
// points are interpolated, before the first and after the last they hold.
std::pair<float, float> envelope_gain(const std::vector<swf::SoundEnvelopePoint>& env, std::int64_t offset) {
  const double pos = static_cast<double>(offset) * kPointRate / kTrackRate;
  const auto after = std::ranges::upper_bound(env, pos, {}, [](const auto& p) { return static_cast<double>(p.pos44); });
  if (after == env.begin()) return {env.front().left / 32768.0f, env.front().right / 32768.0f};
  if (after == env.end()) return {env.back().left / 32768.0f, env.back().right / 32768.0f};
  const auto& a = *(after - 1);
  const auto& b = *after;
  const double t = (pos - a.pos44) / (static_cast<double>(b.pos44) - a.pos44);
  return {static_cast<float>((a.left + (b.left - a.left) * t) / 32768.0),
          static_cast<float>((a.right + (b.right - a.right) * t) / 32768.0)};
}

// What is left out of the track, and why: "Sound 7 (MP3) cannot be decoded: ...".
void warn_undecodable(const std::string& what, std::uint8_t format, const std::string& why) {
  log::warn(kTarget, "[Audio] {} ({}) cannot be decoded: {}", what, sound_format_name(format), why);
}

class TrackMixer {
 public:
  TrackMixer(const SoundSchedule& schedule, const AppSettings& settings, const std::atomic<bool>* stop)
      : schedule_(schedule), settings_(settings), stop_(stop) {
    track_frames_ = static_cast<std::int64_t>(std::ceil(schedule.frame_count * double{kTrackRate} / schedule.frame_rate));
  }

  std::expected<void, SoundError> write(const std::filesystem::path& wav) {
    place_starts();
    for (const ScheduledStream& stream : schedule_.streams) {
      if (stopped()) return std::unexpected(stopped_error());
      place_stream(stream);
    }
    if (stopped()) return std::unexpected(stopped_error());
    std::erase_if(placements_, [this](const Placement& p) { return p.start >= track_frames_ || p.end <= p.start; });
    if (placements_.empty()) {
      if (outside_failure_) return std::unexpected(SoundError{AppError::audio(*outside_failure_), SoundFailure::System});
      return std::unexpected(SoundError{AppError::audio("No audio data found in SWF"), SoundFailure::NoUsableSound});
    }
    auto written = write_wav_stream(wav, kTrackChannels, kTrackRate, static_cast<std::uint64_t>(track_frames_) * 2,
                                    [this](std::uint64_t at, std::span<float> out) { return mix_into(at, out); });
    if (!written) return std::unexpected(SoundError{written.error(), SoundFailure::System});
    log::info(kTarget, "[Audio] Sound track built -> {} ({} plays of sound, {:.3f} s)", wav.string(),
              placements_.size(), static_cast<double>(track_frames_) / kTrackRate);
    return {};
  }

 private:
  bool stopped() const { return stop_ != nullptr && stop_->load(); }
  static SoundError stopped_error() { return {AppError::audio("Sound track stopped"), SoundFailure::System}; }

  std::int64_t frame_to_track(std::uint32_t frame) const {
    return std::llround(frame * double{kTrackRate} / schedule_.frame_rate);
  }

  void note_failure(const SoundDecodeError& error) {
    if (error.system && !outside_failure_) outside_failure_ = error.text;
  }

  // The samples of an event sound, decoded at its first start; null when it cannot be decoded
  // (warned once).
  Samples event_samples(std::uint16_t id) {
    if (const auto known = decoded_.find(id); known != decoded_.end()) return known->second;
    Samples& slot = decoded_[id];
    const auto def = schedule_.sounds.find(id);
    if (def == schedule_.sounds.end()) {
      log::warn(kTarget, "[Audio] A StartSound names sound {}, which the movie does not define", id);
      return slot;
    }
    const swf::DefineSound& sound = *def->second;
    const SoundCoding coding{sound.format, sound.rate, sound.size == 1, sound.type == 1};
    auto decoded = decode_sound(coding, sound.data, sound.sample_count, settings_);
    if (!decoded) {
      warn_undecodable(fmt::format("Sound {}", id), sound.format, decoded.error().text);
      note_failure(decoded.error());
      return slot;
    }
    auto track = to_track_format(*decoded);
    if (!track) {
      warn_undecodable(fmt::format("Sound {}", id), sound.format, track.error());
      return slot;
    }
    slot = std::make_shared<const std::vector<float>>(std::move(*track));
    return slot;
  }

  // Each start in frame order: a stop ends the sound's plays, no-multiple waits for them to end.
  void place_starts() {
    for (const ScheduledStart& start : schedule_.starts) {
      if (stopped()) return;
      const std::int64_t at = frame_to_track(start.frame);
      const auto playing = [&](const Placement& p) { return p.sound_id == start.sound_id && p.start <= at && at < p.end; };
      if (start.info.sync_stop) {
        for (Placement& p : placements_) {
          if (playing(p)) p.end = at;
        }
        continue;
      }
      if (start.info.sync_no_multiple && std::ranges::any_of(placements_, playing)) continue;
      Samples samples = event_samples(start.sound_id);
      if (!samples) continue;
      const std::size_t frames = samples->size() / kTrackChannels;
      const std::size_t begin =
          std::min<std::size_t>(frames, start.info.in_point ? point_to_frames(*start.info.in_point) : 0);
      // The out point is the last sample played.
      const std::size_t finish = std::min<std::size_t>(
          frames, start.info.out_point ? point_to_frames(*start.info.out_point) + 1 : frames);
      if (finish <= begin) continue;
      const std::uint16_t loops = std::max<std::uint16_t>(1, start.info.loop_count.value_or(1));
      Placement p;
      p.samples = std::move(samples);
      p.start = at;
      p.begin = begin;
      p.length = finish - begin;
      p.end = std::min(track_frames_, at + static_cast<std::int64_t>(p.length) * loops);
      p.envelope = start.info.envelope.empty() ? nullptr : &start.info.envelope;
      p.sound_id = start.sound_id;
      placements_.push_back(std::move(p));
    }
  }

  // A stream plays its blocks as runs of consecutive frames; each run starts at its first
  // block's frame, and a frame without a block ends the run, so the gap stays silent.
  void place_stream(const ScheduledStream& stream) {
    const swf::SoundStreamHead& head = stream.head;
    const SoundCoding coding{head.stream_format, head.stream_rate, head.stream_size == 1, head.stream_type == 1};
    StreamRuns runs(coding, settings_);
    for (std::size_t first = 0; first < stream.blocks.size();) {
      std::size_t last = first + 1;
      while (last < stream.blocks.size() && stream.blocks[last].frame <= stream.blocks[last - 1].frame + 1) ++last;
      auto decoded = runs.decode(std::span(stream.blocks).subspan(first, last - first));
      if (!decoded) {
        warn_undecodable("Sound stream of " + stream.owner, head.stream_format, decoded.error().text);
        note_failure(decoded.error());
        return;
      }
      auto track = to_track_format(*decoded);
      if (!track) {
        warn_undecodable("Sound stream of " + stream.owner, head.stream_format, track.error());
        return;
      }
      if (!track->empty()) {
        Placement p;
        p.start = frame_to_track(stream.blocks[first].frame);
        p.length = track->size() / kTrackChannels;
        p.end = std::min(track_frames_, p.start + static_cast<std::int64_t>(p.length));
        p.samples = std::make_shared<const std::vector<float>>(std::move(*track));
        placements_.push_back(std::move(p));
      }
      first = last;
    }
  }

  // Decodes the runs of one stream in order; an MP3 stream keeps its decoder from run to run.
  class StreamRuns {
   public:
    StreamRuns(const SoundCoding& coding, const AppSettings& settings) : coding_(coding), settings_(settings) {}

    DecodeResult decode(std::span<const ScheduledBlock> blocks) {
      DecodedSound out{.samples = {}, .rate = coded_rate(coding_), .channels = static_cast<std::uint16_t>(coding_.stereo ? 2 : 1)};
      switch (coding_.format) {
        case 0:
        case 3:
        case 1:
          for (const ScheduledBlock& block : blocks) {
            if (block.data.empty()) continue;  // an empty block holds no samples
            auto part = coding_.format == 1 ? decode_adpcm(coding_, block.data)
                                            : std::expected<DecodedSound, std::string>(decode_pcm(coding_, block.data));
            if (!part) return std::unexpected(SoundDecodeError{part.error()});
            out.samples.insert(out.samples.end(), part->samples.begin(), part->samples.end());
          }
          return out;
        case 2: return decode_mp3(blocks, out);
        case 4:
        case 5:
        case 6:
        case 11: {
          std::vector<SoundBytes> packets;
          for (const ScheduledBlock& block : blocks) packets.push_back(block.data);
          return decode_with_ffmpeg(coding_, packets, settings_);
        }
        default: return std::unexpected(SoundDecodeError{"no decoder for this format"});
      }
    }

   private:
    // MP3STREAMSOUNDDATA: SampleCount UI16, SeekSamples SI16, MP3 frames. The first block of a
    // run says how many decoded samples precede its frame's start; they are dropped, so the run
    // begins on its frame.
    DecodeResult decode_mp3(std::span<const ScheduledBlock> blocks, DecodedSound& out) {
      std::int64_t seek = 0;
      for (const ScheduledBlock& block : blocks) {
        if (block.data.size() < 4) continue;
        if (&block == &blocks.front()) seek = static_cast<std::int16_t>(block.data[2] | block.data[3] << 8);
        if (auto decoded = mp3_.decode(block.data.subspan(4), out); !decoded) {
          return std::unexpected(SoundDecodeError{decoded.error()});
        }
      }
      const std::size_t drop = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(seek, 0)), out.frames());
      out.samples.erase(out.samples.begin(), out.samples.begin() + static_cast<std::ptrdiff_t>(drop * out.channels));
      return std::move(out);
    }

    SoundCoding coding_;
    const AppSettings& settings_;
    Mp3Decoder mp3_;
  };

  // Sums every placement that reaches the chunk [at, at + out.size()) of interleaved samples.
  Status mix_into(std::uint64_t at, std::span<float> out) {
    if (stopped()) return std::unexpected(stopped_error().error);
    const auto from = static_cast<std::int64_t>(at / kTrackChannels);
    const auto to = from + static_cast<std::int64_t>(out.size() / kTrackChannels);
    for (const Placement& p : placements_) {
      const std::int64_t lo = std::max(p.start, from), hi = std::min(p.end, to);
      if (lo >= hi) continue;
      const float* src = p.samples->data();
      // The source frame walks through [begin, begin + length) and starts over for each loop.
      const std::size_t first = p.begin, last = p.begin + p.length;
      std::size_t s = first + static_cast<std::size_t>(lo - p.start) % p.length;
      float* o = out.data() + static_cast<std::size_t>(lo - from) * kTrackChannels;
      for (std::int64_t frame = lo; frame < hi; ++frame, o += kTrackChannels) {
        float left = src[s * kTrackChannels], right = src[s * kTrackChannels + 1];
        if (p.envelope) {
          const auto [gl, gr] = envelope_gain(*p.envelope, frame - p.start);
          left *= gl;
          right *= gr;
        }
        o[0] += left;
        o[1] += right;
        if (++s == last) s = first;
      }
    }
    return {};
  }

  const SoundSchedule& schedule_;
  const AppSettings& settings_;
  const std::atomic<bool>* stop_;
  std::int64_t track_frames_ = 0;
  std::map<std::uint16_t, Samples> decoded_;  // null: cannot be decoded
  std::vector<Placement> placements_;
  std::optional<std::string> outside_failure_;  // the first decode stopped by something outside the movie
};

}  // namespace

std::expected<void, SoundError> write_sound_track(const SoundSchedule& schedule, const std::filesystem::path& wav,
                                                  const AppSettings& settings, const std::atomic<bool>* stop) {
  return TrackMixer(schedule, settings, stop).write(wav);
}

}  // namespace kestrel
