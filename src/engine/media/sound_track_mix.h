#pragma once
// The movie's sound track from its schedule: every started sound and every stream run decoded
// once, placed at its frame's time, mixed and written as a 48 kHz stereo 16-bit WAV file.

#include "engine/media/audio.h"
#include "engine/media/sound_schedule.h"

#include <atomic>
#include <filesystem>

namespace kestrel {

// The track lasts the schedule's frame count at its frame rate. A sound that cannot be decoded
// is left out with a warning naming its id and format; when nothing at all is heard the answer
// is "No audio data found in SWF" (or the outside failure that kept a sound out, as System). A
// set `stop` ends the work between sounds and between seconds of the track.
std::expected<void, SoundError> write_sound_track(const SoundSchedule& schedule, const std::filesystem::path& wav,
                                                  const AppSettings& settings, const std::atomic<bool>* stop = nullptr);

}  // namespace kestrel
