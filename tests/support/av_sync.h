#pragma once
// Picture against sound in an output file: a movie whose picture and sound change in the same
// frame, and when a player of the output shows the one and plays the other.

#include "swf/swf.h"

#include <cstdint>
#include <filesystem>

namespace kestrel::test {

// A 64 × 48 movie of `frames` frames at `rate_8_8` frames per second: a black stage that turns
// white at `blink_frame` (and stays white), while a 1 kHz tone starts in that same frame.
swf::Bytes blink_and_tone_movie(std::uint16_t rate_8_8, std::uint32_t frames, std::uint32_t blink_frame);

// When a player shows the blink and plays the sound, by the file's timestamps: the presentation
// time of the first bright frame, and of the first loud sample (each decoded audio frame placed
// at its own time). -1 for what is not found.
struct AvMoments {
  double blink = -1;
  double sound = -1;
};
AvMoments blink_and_sound(const std::filesystem::path& file);

}  // namespace kestrel::test
