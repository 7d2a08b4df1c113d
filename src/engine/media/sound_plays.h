#pragma once
// Which of the timeline's starts are heard, and for how long: the channel limit, stops and
// no-multiple applied to the starts in frame order, before anything is decoded. A sound's length
// comes from its tag, so this costs nothing per sample.

#include "engine/media/sound_schedule.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace kestrel {

// Players mix at most this many event sounds at once; a start while this many play is dropped.
inline constexpr std::size_t kMaxPlayingSounds = 32;

// One heard start. Times are track frames (48 kHz); `begin` and `length` are the stretch of the
// sound (at 48 kHz) that one loop plays, from its in point to its out point.
struct EventPlay {
  const ScheduledStart* start = nullptr;
  std::int64_t at = 0;   // where it starts on the track
  std::int64_t end = 0;  // exclusive: its loops' end, or where a stop or the track cut it
  std::int64_t begin = 0;
  std::int64_t length = 0;
  std::uint16_t loops = 1;
};

struct PlayPlan {
  std::vector<EventPlay> plays;  // in start order
  std::size_t dropped = 0;       // starts dropped while kMaxPlayingSounds played
};

// The sound's length in track frames; none when it cannot be played (undefined, or no samples).
using SoundLength = std::function<std::optional<std::int64_t>(std::uint16_t sound_id)>;
// Track frame of a root frame.
using FrameTime = std::function<std::int64_t(std::uint32_t frame)>;

// The plays of `starts` (in frame order) on a track of `track_frames`. A stop ends the sound's
// plays; no-multiple skips a start while the sound plays; each finds its sound's plays without
// looking at any other's, and the plays that have ended leave the count by a heap of end times.
PlayPlan plan_event_plays(std::span<const ScheduledStart> starts, std::int64_t track_frames, const FrameTime& time_of,
                          const SoundLength& length_of);

// A 44.1 kHz sample position (in and out points) in track frames.
std::int64_t point_to_track(std::uint32_t point);

}  // namespace kestrel
