#pragma once
// What the movie's timeline plays when: the event sounds it starts and the stream blocks it
// plays, each at the root frame the picture shows it on. The timeline walk of the render engine
// fills it in; the sound track is mixed from it.
//
// The schedule points into the movie's parsed tags, which its maker keeps alive while it is used.

#include "swf/tags_media.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel {

// One StartSound (or StartSound2) as the timeline reaches it.
struct ScheduledStart {
  std::uint32_t frame = 0;  // root frame
  std::uint16_t sound_id = 0;
  swf::SoundInfo info;
  // Starts just like this one that follow it on its frame, with no stop between, left out of the
  // schedule: more than the players can sound at once have come before, so each of them meets
  // this one's fate (dropped, or not heard).
  std::uint64_t repeats = 0;
};

// One SoundStreamBlock and the root frame it plays on.
struct ScheduledBlock {
  std::uint32_t frame = 0;
  std::span<const std::uint8_t> data;
};

// A stream header and the blocks after it on the same timeline, in frame order, as one placed
// instance of that timeline plays them: each instance of a clip is a stream of its own.
struct ScheduledStream {
  std::string owner;  // "the root timeline", "sprite 7": for the log
  swf::SoundStreamHead head;
  std::vector<ScheduledBlock> blocks;
  // An earlier stream that plays the same blocks on the same frames (another instance of the
  // clip, placed with this one): its sound is this one's, so it is decoded once.
  std::optional<std::size_t> same_as;
};

// Decoded sound held for one track, event sounds and streams together: some 17 minutes of 48 kHz
// stereo. What would go beyond it is left out, and named.
inline constexpr std::uint64_t kDecodedSoundBudget = 384ull * 1024 * 1024;

// The rate the sound track is mixed at, in sample frames per second.
inline constexpr std::uint32_t kTrackRate = 48000;
// The rate a sound's in and out points and its envelope positions count samples at.
inline constexpr double kPointRate = 44100.0;

// The track frame root frame `frame` starts on.
inline std::int64_t track_frame(std::uint64_t frame, double frame_rate) {
  return std::llround(static_cast<double>(frame) * double{kTrackRate} / frame_rate);
}

// The floats of decoded 48 kHz sound a stream holds at most: from the start of its first
// block's frame to the end of its last.
inline std::uint64_t stream_span_floats(const ScheduledStream& stream, double frame_rate) {
  const std::uint64_t first = stream.blocks.front().frame;
  const std::uint64_t last = stream.blocks.back().frame;
  return static_cast<std::uint64_t>(track_frame(last + 1, frame_rate) - track_frame(first, frame_rate)) *
         (stream.head.stream_type == 1 ? 2 : 1);
}

struct SoundSchedule {
  double frame_rate = 30.0;       // frames per second, above 0
  std::uint32_t frame_count = 0;  // the track lasts frame_count / frame_rate seconds
  // The track ends before the movie does (a conversion of a range), so sound after it is not
  // known: a movie with sound whose range hears none gets a silent track, as the whole one would.
  bool ends_early = false;
  // Some timeline has a stream whose blocks hold sound (the streams below are only those heard).
  bool has_streams = false;
  std::map<std::uint16_t, const swf::DefineSound*> sounds;  // every DefineSound by id
  // Where `sounds` points when the walk keeps the records itself (a read movie's tags are parsed
  // each time they are looked at).
  std::map<std::uint16_t, swf::DefineSound> sound_records;
  std::vector<ScheduledStart> starts;    // in frame order
  std::vector<ScheduledStream> streams;  // in the order they are first heard
  // Streams the walk left out, beyond the budget of decoded sound, as the warning names them.
  std::vector<std::string> left_out;
};

}  // namespace kestrel
