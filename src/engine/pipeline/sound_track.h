#pragma once
// The movie's sound track, built from its timeline: every sound the timeline starts and every
// stream block it plays, each at its frame's time (frame ÷ frame rate), mixed into one 48 kHz
// stereo 16-bit WAV file as long as the timeline. The conversion run, the audio-only export and
// the preview all take their sound from here.

#include "engine/media/audio.h"

#include <atomic>
#include <filesystem>
#include <optional>

namespace kestrel {

// The sound track of a whole movie file (compressed or not) into a WAV file. A movie whose
// timeline plays nothing that can be decoded answers "No audio data found in SWF"
// (NoUsableSound); a track stopped from outside (a full disk, FFmpeg not runnable for the one
// sound that needs it) answers that cause (System), so a movie with sound never silently loses
// it. A set `stop` (the run's cancel) ends the work early. With `end_frame`, the track runs from
// frame 0 to that frame (exclusive) only: a conversion of a range cuts the rest away, so it is
// never made.
std::expected<void, SoundError> extract_sound_track(MovieBytes movie, const std::filesystem::path& wav_path,
                                                    const AppSettings& settings,
                                                    const std::atomic<bool>* stop = nullptr,
                                                    std::optional<std::uint32_t> end_frame = std::nullopt);
// extract_sound_track with the error alone.
Status extract_audio(MovieBytes movie, const std::filesystem::path& wav_path, const AppSettings& settings,
                     const std::atomic<bool>* stop = nullptr, std::optional<std::uint32_t> end_frame = std::nullopt);

}  // namespace kestrel
