#pragma once
// What the movie's timeline plays when: the event sounds it starts and the stream blocks it
// plays, each at the root frame the picture shows it on. The timeline walk of the render engine
// fills it in; the sound track is mixed from it.
//
// The schedule points into the movie's parsed tags, which its maker keeps alive while it is used.

#include "swf/tags_media.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kestrel {

// One StartSound (or StartSound2) as the timeline reaches it.
struct ScheduledStart {
  std::uint32_t frame = 0;  // root frame
  std::uint16_t sound_id = 0;
  swf::SoundInfo info;
};

// One SoundStreamBlock and the root frame it plays on.
struct ScheduledBlock {
  std::uint32_t frame = 0;
  std::span<const std::uint8_t> data;
};

// A stream header and the blocks after it on the same timeline, in frame order.
struct ScheduledStream {
  std::string owner;  // "the root timeline", "sprite 7": for the log
  swf::SoundStreamHead head;
  std::vector<ScheduledBlock> blocks;
};

struct SoundSchedule {
  double frame_rate = 30.0;       // frames per second, above 0
  std::uint32_t frame_count = 0;  // the track lasts frame_count / frame_rate seconds
  // The track ends before the movie does (a conversion of a range), so sound after it is not
  // known: a movie with sound whose range hears none gets a silent track, as the whole one would.
  bool ends_early = false;
  std::map<std::uint16_t, const swf::DefineSound*> sounds;  // every DefineSound by id
  // Where `sounds` points when the walk keeps the records itself (a read movie's tags are parsed
  // each time they are looked at).
  std::map<std::uint16_t, swf::DefineSound> sound_records;
  std::vector<ScheduledStart> starts;  // in frame order
  std::vector<ScheduledStream> streams;
};

}  // namespace kestrel
