#pragma once
// The sound streams the sound walk fills, one per placed instance, held within the track's
// budget of decoded sound as they grow: when they would go beyond it, the latest opened are left
// out, so the walk never holds more than the mix could keep.

#include "engine/media/sound_schedule.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kestrel {

class HeldStreams {
 public:
  explicit HeldStreams(double frame_rate) : frame_rate_(frame_rate) {}

  // Opens a stream of the header numbered `head` (for the log, `owner`'s), numbered in the order
  // opened: the order the streams are first heard, so the budget keeps the earliest.
  std::uint64_t open(std::size_t head, const std::string& owner, const swf::SoundStreamHead& header);
  // Adds a block on `root_frame` to stream `number`; false when the stream is left out, now or
  // before.
  bool add(std::uint64_t number, std::uint32_t root_frame, std::span<const std::uint8_t> data);
  // Moves the streams kept into `schedule`, in the order opened, marks those that repeat an
  // earlier one, and names those left out, once per header.
  void finish(SoundSchedule& schedule);

 private:
  // A stream being filled.
  struct Filling {
    ScheduledStream stream;
    std::size_t head = 0;
    std::uint64_t cost = 0;  // bytes, by cost_of
  };
  struct LeftOut {
    std::string owner;
    std::uint64_t instances = 0;
  };

  std::uint64_t cost_of(const ScheduledStream& stream) const;

  double frame_rate_;
  std::map<std::uint64_t, Filling> held_streams_;  // the streams held, by number
  std::map<std::size_t, LeftOut> left_out_;        // by header
  std::uint64_t opened_ = 0;
  std::uint64_t held_ = 0;  // bytes the held streams cost
};

}  // namespace kestrel
