#pragma once
// Which of the timeline's starts are heard, and for how long: the channel limit, stops and
// no-multiple applied to the starts in frame order, before anything is decoded. A sound's length
// comes from its tag, so this costs nothing per sample.

#include "engine/media/sound_decode.h"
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
// sound (at 48 kHz) that one loop plays, from its in point to its out point, as near as whole
// track frames come; the loops themselves repeat that stretch in the sound's own samples.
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

// The sound's extent; none when it cannot be played (undefined, or no samples).
using SoundLength = std::function<std::optional<SoundExtent>(std::uint16_t sound_id)>;
// Track frame of a root frame.
using FrameTime = std::function<std::int64_t(std::uint32_t frame)>;

// The plays of `starts` (in frame order) on a track of `track_frames`. A stop ends the sound's
// plays; no-multiple skips a start while the sound plays; each finds its sound's plays without
// looking at any other's, and the plays that have ended leave the count by a heap of end times.
PlayPlan plan_event_plays(std::span<const ScheduledStart> starts, std::int64_t track_frames, const FrameTime& time_of,
                          const SoundLength& length_of);

// The stretch of a sound of `frames` at `rate` that one loop of a start plays, in the sound's
// own sample frames: from its in point to the frame after its out point (the last one played).
// The points count samples at 44.1 kHz and are converted to the sound's rate once, so a loop
// repeats exactly the samples they name.
struct LoopStretch {
  std::uint64_t from = 0;
  std::uint64_t to = 0;  // exclusive
};
LoopStretch loop_stretch(const swf::SoundInfo& info, std::uint64_t frames, std::uint32_t rate);

}  // namespace kestrel
