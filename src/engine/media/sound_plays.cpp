#include "engine/media/sound_plays.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <queue>

namespace kestrel {

LoopStretch loop_stretch(const swf::SoundInfo& info, std::uint64_t frames, std::uint32_t rate) {
  // Points per sample frame: the rate codes' rates divide 44.1 kHz, the lowest being 5512.5 Hz,
  // which the decoders call 5512.
  const double per_frame = rate == 5512 ? 8.0 : kPointRate / rate;
  const auto own = [&](std::uint64_t point) {
    return std::min<std::uint64_t>(frames, static_cast<std::uint64_t>(std::llround(point / per_frame)));
  };
  return {info.in_point ? own(*info.in_point) : 0, info.out_point ? own(std::uint64_t{*info.out_point} + 1) : frames};
}

PlayPlan plan_event_plays(std::span<const ScheduledStart> starts, std::int64_t track_frames, const FrameTime& time_of,
                          const SoundLength& length_of) {
  PlayPlan plan;
  // Indices of the plays of each sound that may still play; stale entries are dropped on a look.
  std::map<std::uint16_t, std::vector<std::size_t>> by_sound;
  std::vector<bool> playing;
  std::size_t playing_count = 0;
  using Ending = std::pair<std::int64_t, std::size_t>;  // end, play index
  std::priority_queue<Ending, std::vector<Ending>, std::greater<>> endings;
  const auto stop_playing = [&](std::size_t i) {
    if (playing[i]) {
      playing[i] = false;
      --playing_count;
    }
  };
  for (const ScheduledStart& start : starts) {
    const std::int64_t at = time_of(start.frame);
    if (at >= track_frames) break;  // starts come in frame order
    // Plays whose end has come leave the count; one a stop shortened has left already.
    while (!endings.empty() && endings.top().first <= at) {
      const auto [end, i] = endings.top();
      endings.pop();
      if (plan.plays[i].end == end) stop_playing(i);
    }
    std::vector<std::size_t>& mine = by_sound[start.sound_id];
    std::erase_if(mine, [&](std::size_t i) { return !playing[i]; });
    if (start.info.sync_stop) {
      for (std::size_t i : mine) {
        plan.plays[i].end = at;
        stop_playing(i);
      }
      mine.clear();
      continue;
    }
    if (start.info.sync_no_multiple && !mine.empty()) continue;
    // A start while the channels are full is dropped before its sound is looked at, so a sound
    // whose length must be learnt from its data costs nothing when it is not heard.
    if (playing_count >= kMaxPlayingSounds) {
      plan.dropped += 1 + start.repeats;
      continue;
    }
    const auto extent = length_of(start.sound_id);
    if (!extent || extent->frames == 0 || extent->rate == 0) continue;
    const LoopStretch stretch = loop_stretch(start.info, extent->frames, extent->rate);
    if (stretch.to <= stretch.from) continue;
    const double to_track = double{kTrackRate} / extent->rate;
    EventPlay play;
    play.start = &start;
    play.at = at;
    const auto loop_frames = static_cast<double>(stretch.to - stretch.from);
    play.begin = std::llround(static_cast<double>(stretch.from) * to_track);
    play.length = std::max<std::int64_t>(1, std::llround(loop_frames * to_track));
    play.loops = std::max<std::uint16_t>(1, start.info.loop_count.value_or(1));
    // The loops' end, in exact time: a loop need not last a whole number of track frames.
    play.end = static_cast<std::int64_t>(std::min<double>(
        static_cast<double>(track_frames), static_cast<double>(at) + std::round(play.loops * loop_frames * to_track)));
    const std::size_t index = plan.plays.size();
    plan.plays.push_back(play);
    playing.push_back(true);
    ++playing_count;
    mine.push_back(index);
    endings.emplace(play.end, index);
  }
  return plan;
}

}  // namespace kestrel
