// Mixing the schedule into the track. The starts are first planned (sound_plays.h) from the
// sounds' lengths alone; each sound is then decoded only as far as its plays reach and resampled
// to 48 kHz once, a looped stretch repeated in the sound's own samples before it is resampled, so
// its seam is as smooth as the sound. Stream blocks are laid one after another, held to their
// frames (sound_stream_runs.h). The track is summed one chunk at a time as it is written, from
// the plays sounding in that chunk, so memory holds the decoded sounds (within a budget) and one
// chunk of the track.

#include "engine/media/sound_track_mix.h"

#include "base/log.h"
#include "engine/media/sound_decode.h"
#include "engine/media/sound_plays.h"
#include "engine/media/sound_stream_runs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <tuple>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kAudio;
constexpr std::uint16_t kTrackChannels = 2;
// Own-rate frames decoded past the last one a play reaches, so the resampler's filter has what
// follows it.
constexpr std::uint64_t kResampleMargin = 1024;

using Samples = std::shared_ptr<const DecodedSound>;  // at 48 kHz, mono or stereo

// One stretch of samples on the track: from `start` (a track frame) on, the frames of `samples`
// from `begin`, until `end` or the samples run out; with a `period`, the samples repeat whole
// from `begin` (which is then 0) every `period` frames.
struct Placement {
  Samples samples;
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  std::size_t begin = 0;
  std::size_t period = 0;
  const std::vector<swf::SoundEnvelopePoint>* envelope = nullptr;  // the start's, or none
};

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

// `frames` at `from` Hz counted at `to` Hz, rounded up.
std::uint64_t rescale_up(std::uint64_t frames, std::uint32_t from, std::uint32_t to) {
  return (frames * to + from - 1) / from;
}

// The event sound of one id as the track uses it.
struct EventSound {
  std::uint16_t id = 0;
  const swf::DefineSound* def = nullptr;
  std::vector<std::size_t> plays;  // into the plan, in start order
  std::uint64_t wanted = 0;        // own-rate frames the plays reach
};

class TrackMixer {
 public:
  TrackMixer(const SoundSchedule& schedule, const AppSettings& settings, const std::atomic<bool>* stop)
      : schedule_(schedule), settings_(settings), stop_(stop), left_out_(schedule.left_out) {
    track_frames_ =
        static_cast<std::int64_t>(std::ceil(schedule.frame_count * double{kTrackRate} / schedule.frame_rate));
  }

  std::expected<void, SoundError> write(const std::filesystem::path& wav) {
    plan_plays();
    // Sounds and streams are decoded in the order they are first heard, so the budget keeps the
    // earliest.
    const std::vector<EventSound> sounds = event_sounds();
    const HearingOrder order = hearing_order(sounds);
    // A track with something to play that is too long for a WAV file is refused before anything
    // is decoded for it.
    if (auto fits = check_wav_size(static_cast<std::uint64_t>(track_frames_) * kTrackChannels);
        !fits && !order.empty()) {
      return std::unexpected(SoundError{std::move(fits.error()), SoundFailure::System});
    }
    // The budget is shared out first, so the Nellymoser material of what is kept can go through
    // FFmpeg together, a run per coding.
    const std::vector<bool> kept = share_budget(sounds, order);
    try {
      decode_through_ffmpeg(sounds, kept);
    } catch (const std::bad_alloc&) {
      note_failure("Nellymoser sounds", {"out of memory while decoding them", true});
    }
    if (auto placed = place_in_order(sounds, order, kept); !placed) return placed;
    return write_track(wav);
  }

 private:
  // Each sound's first time in the track and its index; streams after the sounds (index
  // sounds.size() + stream).
  using HearingOrder = std::vector<std::pair<std::int64_t, std::size_t>>;

  // The plays of the event sounds, with a warning for the starts dropped.
  void plan_plays() {
    plan_ = plan_event_plays(
        schedule_.starts, track_frames_, [this](std::uint32_t f) { return frame_to_track(f); },
        [this](std::uint16_t id) { return sound_length(id); });
    if (plan_.dropped > 0) {
      log::warn(kTarget, "[Audio] {} sound starts dropped: {} sounds were already playing", plan_.dropped,
                kMaxPlayingSounds);
    }
  }

  // The sounds and streams by the time they are first heard.
  HearingOrder hearing_order(const std::vector<EventSound>& sounds) const {
    HearingOrder order;
    for (std::size_t i = 0; i < sounds.size(); ++i) order.emplace_back(plan_.plays[sounds[i].plays.front()].at, i);
    for (std::size_t i = 0; i < schedule_.streams.size(); ++i) {
      const auto& blocks = schedule_.streams[i].blocks;
      if (!blocks.empty()) order.emplace_back(frame_to_track(blocks.front().frame), sounds.size() + i);
    }
    std::ranges::stable_sort(order, {}, &HearingOrder::value_type::first);
    return order;
  }

  // Which sounds and streams fit the decoded-sound budget, taken in hearing order.
  std::vector<bool> share_budget(const std::vector<EventSound>& sounds, const HearingOrder& order) {
    std::vector<bool> kept(sounds.size() + schedule_.streams.size());
    for (const auto& [first, index] : order) {
      kept[index] = index < sounds.size()
                        ? take_budget(sound_floats(sounds[index]), fmt::format("sound {}", sounds[index].id))
                        : take_budget(stream_floats(schedule_.streams[index - sounds.size()]),
                                      "the sound stream of " + schedule_.streams[index - sounds.size()].owner);
    }
    return kept;
  }

  // Decodes and places what is kept, in hearing order, until the first failure from outside the
  // movie.
  std::expected<void, SoundError> place_in_order(const std::vector<EventSound>& sounds, const HearingOrder& order,
                                                 const std::vector<bool>& kept) {
    for (const auto& [first, index] : order) {
      if (stopped()) return std::unexpected(stopped_error());
      if (outside_failure_) break;
      if (!kept[index]) continue;
      const bool is_sound = index < sounds.size();
      try {
        if (is_sound) {
          place_sound(sounds[index]);
        } else {
          place_stream_once(index - sounds.size());
        }
      } catch (const std::bad_alloc&) {
        note_failure(is_sound ? fmt::format("Sound {}", sounds[index].id)
                              : "Sound stream of " + schedule_.streams[index - sounds.size()].owner,
                     {"out of memory while decoding it", true});
      }
    }
    if (stopped()) return std::unexpected(stopped_error());
    return {};
  }

  // Fails the track on a failure from outside the movie or when nothing is heard; else mixes
  // the placements into the WAV file.
  std::expected<void, SoundError> write_track(const std::filesystem::path& wav) {
    // A sound lost to something outside the movie fails the track even when others were heard:
    // a track without it would pass for the movie's whole sound.
    if (outside_failure_) return std::unexpected(SoundError{AppError::audio(*outside_failure_), SoundFailure::System});
    if (!left_out_.empty()) {
      log::warn(kTarget, "[Audio] Left out of the sound track, beyond its {} MiB of decoded sound: {}",
                kDecodedSoundBudget >> 20, fmt::join(left_out_, ", "));
    }
    std::erase_if(placements_, [this](const Placement& p) { return p.start >= track_frames_ || p.end <= p.start; });
    const bool has_sound = !schedule_.sounds.empty() || schedule_.has_streams;
    if (placements_.empty() && !(schedule_.ends_early && has_sound)) {
      return std::unexpected(SoundError{AppError::audio("No audio data found in SWF"), SoundFailure::NoUsableSound});
    }
    std::ranges::stable_sort(placements_, {}, &Placement::start);
    auto written = write_wav_stream(wav, kTrackChannels, kTrackRate, static_cast<std::uint64_t>(track_frames_) * 2,
                                    [this](std::uint64_t at, std::span<float> out) { return mix_into(at, out); });
    if (!written) {
      if (stopped()) return std::unexpected(stopped_error());
      return std::unexpected(SoundError{written.error(), SoundFailure::System});
    }
    log::info(kTarget, "[Audio] Sound track built -> {} ({} plays of sound, {:.3f} s)", wav.string(),
              placements_.size(), static_cast<double>(track_frames_) / kTrackRate);
    return {};
  }

  bool stopped() const { return stop_ != nullptr && stop_->load(); }
  static SoundError stopped_error() { return {AppError::audio("Sound track stopped"), SoundFailure::System}; }

  std::int64_t frame_to_track(std::uint32_t frame) const { return track_frame(frame, schedule_.frame_rate); }

  // A failure from outside the movie (no room for a temporary file, a killed decoder, memory)
  // is kept to fail the track with; the sound is named with it.
  void note_failure(const std::string& what, const SoundDecodeError& error) {
    if (error.system && !outside_failure_) outside_failure_ = fmt::format("{}: {}", what, error.text);
  }

  // Counts `floats` of decoded sound against the budget; false (and `what` named in the warning)
  // when they do not fit.
  bool take_budget(std::uint64_t floats, const std::string& what) {
    const std::uint64_t bytes = floats * sizeof(float);
    if (budget_used_ + bytes > kDecodedSoundBudget) {
      left_out_.push_back(what);
      return false;
    }
    budget_used_ += bytes;
    return true;
  }

  // A sound's length in its own frames and its rate, from its tag; one without a known length
  // (MP3 or Speex without a sample count, an unknown format) plays to the end of the track, or
  // of its samples. No length is taken beyond what the track could play.
  std::optional<SoundExtent> sound_length(std::uint16_t id) {
    const auto def = schedule_.sounds.find(id);
    if (def == schedule_.sounds.end()) {
      if (undefined_.insert(id).second) {
        log::warn(kTarget, "[Audio] A StartSound names sound {}, which the movie does not define", id);
      }
      return std::nullopt;
    }
    const swf::DefineSound& sound = *def->second;
    const SoundCoding coding = coding_of(sound);
    const auto reach = [this](std::uint32_t rate) {
      return rescale_up(static_cast<std::uint64_t>(track_frames_) + 1, kTrackRate, rate);
    };
    SoundExtent length;
    if (const auto frames = sound_frames(coding, sound.data, sound.sample_count)) {
      length = {*frames, coded_rate(coding)};
    } else {
      // Its length is learnt from its data, as far as the track could play it, once; none of its
      // samples are kept, so the sound is decoded for its plays within the budget like any other.
      auto& known = probed_[id];
      if (!known) {
        // MP3 data may be at any rate up to the track's, whatever its tag says; Speex is at its own.
        const std::uint32_t top = coding.format == swf::SoundFormat::Mp3 ? kTrackRate : coded_rate(coding);
        const std::uint64_t track_reach = rescale_up(static_cast<std::uint64_t>(track_frames_), kTrackRate, top);
        known = probe_sound_frames(coding, sound.data, track_reach + kResampleMargin);
      }
      // Its failure is told where it is placed.
      if (!*known || (*known)->rate == 0) return SoundExtent{static_cast<std::uint64_t>(track_frames_), kTrackRate};
      length = **known;
    }
    return SoundExtent{std::min<std::uint64_t>(length.frames, reach(length.rate)), length.rate};
  }

  // The sounds the plan plays, each with its plays and the own-rate frames they reach.
  std::vector<EventSound> event_sounds() const {
    std::map<std::uint16_t, EventSound> by_id;
    for (std::size_t i = 0; i < plan_.plays.size(); ++i) {
      const EventPlay& play = plan_.plays[i];
      EventSound& sound = by_id[play.start->sound_id];
      sound.id = play.start->sound_id;
      sound.def = schedule_.sounds.at(sound.id);
      sound.plays.push_back(i);
      const std::uint32_t rate = coded_rate(coding_of(*sound.def));
      const auto played = static_cast<std::uint64_t>(play.end - play.at);
      // A play that loops reaches its out point; one that does not, as far as it sounds.
      const std::uint64_t reach = static_cast<std::uint64_t>(play.begin) +
                                  (played > static_cast<std::uint64_t>(play.length) ? play.length : played);
      sound.wanted = std::max(sound.wanted, rescale_up(reach, kTrackRate, rate) + kResampleMargin);
    }
    std::vector<EventSound> out;
    for (auto& [id, sound] : by_id) out.push_back(std::move(sound));
    return out;
  }

  // A looping play's samples: its stretch repeated for as long as it sounds.
  using LoopKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // begin, length, end - at
  static LoopKey loop_key(const EventPlay& play) { return {play.begin, play.length, play.end - play.at}; }
  static bool loops(const EventPlay& play) { return play.end - play.at > play.length; }

  // What one event sound will hold at 48 kHz: the sound as far as a single play reaches, and
  // each loop's samples (one period of a loop that repeats it).
  std::uint64_t sound_floats(const EventSound& sound) const {
    const SoundCoding coding = coding_of(*sound.def);
    const std::uint32_t rate = coded_rate(coding);
    const std::uint64_t channels = coding.stereo ? 2 : 1;
    std::uint64_t floats = rescale_up(sound.wanted, rate, kTrackRate) * channels;
    std::set<LoopKey> keys;
    for (std::size_t i : sound.plays) {
      const EventPlay& play = plan_.plays[i];
      if (loops(play) && keys.insert(loop_key(play)).second) {
        const LoopShape shape = loop_shape(sound.wanted, rate, play);
        floats +=
            (periodic(shape, play) ? 3 * shape.period : static_cast<std::uint64_t>(play.end - play.at)) * channels;
      }
    }
    return floats;
  }

  // What a stream will hold at 48 kHz: at most the time from its first block to the end of its last.
  std::uint64_t stream_floats(const ScheduledStream& stream) const {
    return stream_span_floats(stream, schedule_.frame_rate);
  }

  // The runs of consecutive frames of a stream's blocks, as [first, last) block indices.
  static std::vector<std::pair<std::size_t, std::size_t>> stream_runs(const ScheduledStream& stream) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t first = 0; first < stream.blocks.size();) {
      std::size_t last = first + 1;
      while (last < stream.blocks.size() && stream.blocks[last].frame <= stream.blocks[last - 1].frame + 1) ++last;
      runs.emplace_back(first, last);
      first = last;
    }
    return runs;
  }

  // The kept Nellymoser material (event sounds as far as they play, and stream runs) decoded
  // through one FFmpeg run per coding, instead of one per sound or run.
  void decode_through_ffmpeg(const std::vector<EventSound>& sounds, const std::vector<bool>& kept) {
    struct Group {
      SoundCoding coding;
      std::vector<SoundPackets> packets;
      std::vector<std::pair<std::size_t, std::size_t>> targets;  // sound: (id, npos); run: (stream, first block)
    };
    constexpr std::size_t kSound = std::numeric_limits<std::size_t>::max();
    std::map<std::tuple<std::uint8_t, std::uint8_t, bool, bool>, Group> groups;
    const auto group_of = [&](const SoundCoding& c) -> Group& {
      Group& g = groups[{c.format, c.rate_code, c.sixteen_bit, c.stereo}];
      g.coding = c;
      return g;
    };
    for (std::size_t i = 0; i < sounds.size(); ++i) {
      const SoundCoding coding = coding_of(*sounds[i].def);
      if (!kept[i] || !decoded_by_ffmpeg(coding.format)) continue;
      Group& g = group_of(coding);
      g.packets.push_back(sound_packets(sounds[i].def->data, sounds[i].wanted));
      g.targets.emplace_back(sounds[i].id, kSound);
    }
    for (std::size_t s = 0; s < schedule_.streams.size(); ++s) {
      const ScheduledStream& stream = schedule_.streams[s];
      const SoundCoding coding = coding_of(stream.head);
      // A copy of a kept stream takes the original's placements and decodes nothing itself.
      if (!kept[sounds.size() + s] || !decoded_by_ffmpeg(coding.format)) continue;
      if (stream.same_as && kept[sounds.size() + *stream.same_as]) continue;
      Group& g = group_of(coding);
      for (const auto& [first, last] : stream_runs(stream)) {
        SoundPackets packets;
        for (std::size_t b = first; b < last; ++b) packets.push_back(stream.blocks[b].data);
        g.packets.push_back(std::move(packets));
        g.targets.emplace_back(s, first);
      }
    }
    for (auto& [key, g] : groups) {
      if (stopped()) return;
      std::vector<DecodeResult> answers = decode_many_with_ffmpeg(g.coding, g.packets, settings_, stop_);
      for (std::size_t i = 0; i < g.targets.size() && i < answers.size(); ++i) {
        const auto [a, b] = g.targets[i];
        if (b == kSound) {
          ffmpeg_sounds_.insert_or_assign(static_cast<std::uint16_t>(a), std::move(answers[i]));
        } else {
          ffmpeg_runs_.insert_or_assign({a, b}, std::move(answers[i]));
        }
      }
    }
  }

  // Decodes one event sound as far as its plays reach (or takes its FFmpeg answer) and places
  // every play of it.
  void place_sound(const EventSound& sound) {
    const swf::DefineSound& def = *sound.def;
    const SoundCoding coding = coding_of(def);
    const std::string name = fmt::format("Sound {}", sound.id);
    DecodeResult decoded = std::unexpected(SoundDecodeError{"not decoded"});
    if (decoded_by_ffmpeg(coding.format)) {
      auto answer = ffmpeg_sounds_.extract(sound.id);
      if (answer.empty()) return;
      decoded = std::move(answer.mapped());
      if (decoded) trim_to_count(*decoded, def.sample_count);
    } else {
      decoded = decode_sound(coding, def.data, def.sample_count, settings_, sound.wanted, stop_);
    }
    if (!decoded) {
      if (stopped()) return;
      warn_undecodable(name, def.format, decoded.error().text);
      note_failure(name, decoded.error());
      return;
    }
    Samples whole;
    std::map<LoopKey, Placement> looped_samples;
    for (std::size_t i : sound.plays) {
      const EventPlay& play = plan_.plays[i];
      Placement p;
      p.start = play.at;
      p.end = play.end;
      p.envelope = play.start->info.envelope.empty() ? nullptr : &play.start->info.envelope;
      if (!loops(play)) {
        if (!whole) whole = resampled(*decoded, name, def.format);
        if (!whole) return;
        p.samples = whole;
        p.begin = static_cast<std::size_t>(play.begin);
      } else {
        Placement& looped = looped_samples[loop_key(play)];
        if (!looped.samples) looped = looped_placement(*decoded, play, name, def.format);
        if (!looped.samples) return;
        p.samples = looped.samples;
        p.period = looped.period;
      }
      placements_.push_back(std::move(p));
    }
  }

  // A looping play's own-rate stretch [from, to) of the sound, and its period: the number of
  // loops whose length at 48 kHz comes nearest a whole number of frames (exactly, for most
  // lengths and rates) within kMaxPeriod, so repeating that many loops keeps their phase.
  struct LoopShape {
    std::size_t from = 0, to = 0;
    std::uint64_t loops_per_period = 1;
    std::uint64_t period = 0;  // track frames
  };
  static constexpr std::uint64_t kMaxPeriod = 30 * kTrackRate;
  // `frames` and `rate`: the decoded sound's (or, before decoding, what it is expected to be).
  static LoopShape loop_shape(std::size_t frames, std::uint32_t rate, const EventPlay& play) {
    LoopShape shape;
    const LoopStretch stretch = loop_stretch(play.start->info, frames, rate);
    shape.from = static_cast<std::size_t>(stretch.from);
    shape.to = static_cast<std::size_t>(stretch.to);
    if (shape.to <= shape.from) return shape;
    const std::uint64_t scaled = std::uint64_t{shape.to - shape.from} * kTrackRate;  // one loop, times the rate
    std::uint64_t best_error = rate;
    for (std::uint64_t k = 1; k == 1 || k * scaled / rate <= kMaxPeriod; ++k) {
      const std::uint64_t rest = k * scaled % rate;
      const std::uint64_t error = std::min(rest, rate - rest);
      if (error < best_error) {
        best_error = error;
        shape.loops_per_period = k;
      }
      if (error == 0) break;
    }
    shape.period = (shape.loops_per_period * scaled + rate / 2) / rate;
    return shape;
  }
  static bool periodic(const LoopShape& shape, const EventPlay& play) {
    return static_cast<std::uint64_t>(play.end - play.at) > 3 * shape.period;
  }

  // The samples of a looping play, its stretch repeated in the sound's own samples and then
  // resampled once, so the seams are as smooth as the sound. A play longer than three periods
  // keeps one period, cut from the middle of three so the resampler's edges fall outside it,
  // and the mix repeats it: a whole number of frames, so the repeat is seamless too.
  Placement looped_placement(const DecodedSound& sound, const EventPlay& play, const std::string& name,
                             std::uint8_t format) {
    Placement p;
    const LoopShape shape = loop_shape(sound.frames(), sound.rate, play);
    if (shape.period == 0) return p;
    const auto played = static_cast<std::uint64_t>(play.end - play.at);
    const bool repeats = periodic(shape, play);
    DecodedSound own{.samples = {}, .rate = sound.rate, .channels = sound.channels};
    const std::size_t loop_frames = shape.to - shape.from;
    const std::size_t wanted = repeats
                                   ? 3 * shape.loops_per_period * loop_frames
                                   : std::min<std::size_t>(rescale_up(played, kTrackRate, sound.rate) + kResampleMargin,
                                                           loop_frames * play.loops);
    const auto first = sound.samples.begin() + static_cast<std::ptrdiff_t>(shape.from * sound.channels);
    const auto last = sound.samples.begin() + static_cast<std::ptrdiff_t>(shape.to * sound.channels);
    own.samples.reserve(wanted * sound.channels);
    while (own.frames() < wanted) own.samples.insert(own.samples.end(), first, last);
    own.samples.resize(wanted * sound.channels);
    auto track = resample_to_track(own, stop_);
    if (!track) {
      if (!stopped()) warn_undecodable(name, format, track.error());
      return p;
    }
    if (repeats) {
      if (track->frames() < 2 * shape.period) return p;
      const auto body = track->samples.begin() + static_cast<std::ptrdiff_t>(shape.period * track->channels);
      track->samples.assign(body, body + static_cast<std::ptrdiff_t>(shape.period * track->channels));
      p.period = shape.period;
    }
    p.samples = std::make_shared<const DecodedSound>(std::move(*track));
    return p;
  }

  Samples resampled(const DecodedSound& sound, const std::string& name, std::uint8_t format) {
    auto track = resample_to_track(sound, stop_);
    if (!track) {
      if (!stopped()) warn_undecodable(name, format, track.error());
      return nullptr;
    }
    return std::make_shared<const DecodedSound>(std::move(*track));
  }

  // Stream `s`, or again the placements of the earlier stream it is the same as.
  void place_stream_once(std::size_t s) {
    const ScheduledStream& stream = schedule_.streams[s];
    const auto original = stream.same_as ? stream_placements_.find(*stream.same_as) : stream_placements_.end();
    if (original == stream_placements_.end()) {
      const std::size_t from = placements_.size();
      place_stream(stream);
      stream_placements_.emplace(s, std::pair{from, placements_.size()});
      return;
    }
    for (std::size_t i = original->second.first; i < original->second.second; ++i) {
      Placement p = placements_[i];
      placements_.push_back(std::move(p));
    }
  }

  // A stream plays its blocks as runs of consecutive frames; each run starts at its first
  // block's frame, and a frame without a block ends the run, so the gap stays silent.
  void place_stream(const ScheduledStream& stream) {
    const swf::SoundStreamHead& head = stream.head;
    const SoundCoding coding = coding_of(head);
    const std::string name = "Sound stream of " + stream.owner;
    const std::size_t index = static_cast<std::size_t>(&stream - schedule_.streams.data());
    StreamRuns runs(coding, schedule_.frame_rate, head.sample_count, stop_);
    for (const auto& [first, last] : stream_runs(stream)) {
      const auto blocks = std::span(stream.blocks).subspan(first, last - first);
      DecodeResult decoded = std::unexpected(SoundDecodeError{"not decoded"});
      if (decoded_by_ffmpeg(coding.format)) {
        auto answer = ffmpeg_runs_.extract({index, first});
        if (answer.empty()) return;
        decoded = runs.lay_ffmpeg_answer(blocks, std::move(answer.mapped()));
      } else {
        decoded = runs.decode(blocks);
      }
      if (!decoded) {
        if (stopped()) return;
        warn_undecodable(name, head.stream_format, decoded.error().text);
        note_failure(name, decoded.error());
        return;
      }
      if (decoded->frames() > 0) {
        Samples track = resampled(*decoded, name, head.stream_format);
        if (!track) return;
        Placement p;
        p.start = frame_to_track(stream.blocks[first].frame);
        p.end = std::min(track_frames_, p.start + static_cast<std::int64_t>(track->frames()));
        p.samples = std::move(track);
        placements_.push_back(std::move(p));
      }
    }
  }

  // Sums the placements sounding in the chunk [at, at + out.size()) of interleaved samples. The
  // placements are in start order; those that have begun and not ended are the only ones looked
  // at, so a chunk costs what plays in it.
  Status mix_into(std::uint64_t at, std::span<float> out) {
    const auto from = static_cast<std::int64_t>(at / kTrackChannels);
    const auto to = from + static_cast<std::int64_t>(out.size() / kTrackChannels);
    while (next_ < placements_.size() && placements_[next_].start < to) sounding_.push_back(next_++);
    std::erase_if(sounding_, [&](std::size_t i) { return placements_[i].end <= from; });
    for (std::size_t i : sounding_) {
      if (stopped()) return std::unexpected(stopped_error().error);
      mix_one(placements_[i], from, to, out);
    }
    return {};
  }

  static void mix_one(const Placement& p, std::int64_t from, std::int64_t to, std::span<float> out) {
    const DecodedSound& sound = *p.samples;
    const std::size_t channels = sound.channels;
    const std::int64_t available =
        p.period > 0 ? p.end - p.start : static_cast<std::int64_t>(sound.frames()) - static_cast<std::int64_t>(p.begin);
    const std::int64_t lo = std::max(p.start, from), hi = std::min({p.end, to, p.start + available});
    if (lo >= hi) return;
    const std::size_t at = p.begin + static_cast<std::size_t>(lo - p.start);
    const float* const base = sound.samples.data();
    const float* const wrap = base + p.period * channels;  // the period's end, when it repeats
    const float* src = base + (p.period > 0 ? at % p.period : at) * channels;
    float* o = out.data() + static_cast<std::size_t>(lo - from) * kTrackChannels;
    for (std::int64_t frame = lo; frame < hi; ++frame, o += kTrackChannels) {
      float left = src[0], right = src[channels - 1];
      if (p.envelope) {
        const auto [gl, gr] = envelope_gain(*p.envelope, frame - p.start);
        left *= gl;
        right *= gr;
      }
      o[0] += left;
      o[1] += right;
      src += channels;
      if (src == wrap) src = base;
    }
  }

  const SoundSchedule& schedule_;
  const AppSettings& settings_;
  const std::atomic<bool>* stop_;
  std::int64_t track_frames_ = 0;
  PlayPlan plan_;
  std::set<std::uint16_t> undefined_;  // sound ids started but never defined (warned once)
  std::vector<Placement> placements_;
  std::size_t next_ = 0;                                 // the first placement not yet sounding in the mix
  std::vector<std::size_t> sounding_;                    // placements begun and perhaps not ended
  std::uint64_t budget_used_ = 0;                        // bytes of decoded sound held
  std::vector<std::string> left_out_;                    // beyond the budget
  std::map<std::uint16_t, DecodeResult> ffmpeg_sounds_;  // FFmpeg's answers, by sound id
  // The lengths of sounds whose tag tells none (MP3 or Speex without a sample count), by sound id.
  std::map<std::uint16_t, std::optional<std::expected<SoundExtent, std::string>>> probed_;
  std::map<std::pair<std::size_t, std::size_t>, DecodeResult> ffmpeg_runs_;  // by stream and first block
  // Each decoded stream's placements, [first, last) in placements_, for the streams the same as it.
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> stream_placements_;
  std::optional<std::string> outside_failure_;  // the first decode stopped by something outside the movie
};

}  // namespace

std::expected<void, SoundError> write_sound_track(const SoundSchedule& schedule, const std::filesystem::path& wav,
                                                  const AppSettings& settings, const std::atomic<bool>* stop) {
  return TrackMixer(schedule, settings, stop).write(wav);
}

}  // namespace kestrel
