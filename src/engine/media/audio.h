#pragma once
// The movie's sound as a 16-bit PCM WAV file, and WAV to MP3.
//
// The sound track itself is built from the movie's timeline (engine/pipeline/sound_track.h);
// this is what it is written with and what is made of it. Every call blocks on the calling
// thread; nothing is shared between calls.

#include "model/app_error.h"
#include "model/app_settings.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace kestrel {

using MovieBytes = std::span<const std::uint8_t>;

// Samples with their layout, ready for write_wav.
struct PcmAudio {
  std::vector<float> samples;  // interleaved by channel, nominally -1.0 to just under 1.0
  std::uint32_t sample_rate = 44100;
  std::uint16_t channels = 2;  // 1 or 2
  std::uint16_t bits_per_sample = 16;
};

// The WAV header's size.
inline constexpr std::uint32_t kWavHeaderSize = 44;

// Why a sound track could not be made.
enum class SoundFailure {
  NoUsableSound,  // the movie holds no sound that can be heard: the output goes without sound
  System,         // something outside the movie stopped it (a full disk, a killed FFmpeg)
};
struct SoundError {
  AppError error;
  SoundFailure cause = SoundFailure::NoUsableSound;
};

// A 16-bit PCM RIFF/WAVE file with a 44-byte header. A file that cannot be created is an Io
// error; a failed write an Audio error (the partly written file stays).
Status write_wav(const PcmAudio& audio, const std::filesystem::path& path);
// Whether `sample_count` 16-bit samples fit the WAV header's 32-bit sizes; "Audio too long for a
// WAV file" when not.
Status check_wav_size(std::uint64_t sample_count);
// Fills `out` (zeroed) with the interleaved samples from index `at` on; a failure ends the file.
using WavFill = std::function<Status(std::uint64_t at, std::span<float> out)>;
// write_wav for `sample_count` samples made chunk by chunk, so they are never all in memory.
// The folder must have room for the whole file first: else it fails at once, naming the folder
// and both sizes.
Status write_wav_stream(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t sample_rate,
                        std::uint64_t sample_count, const WavFill& fill);
// 192 kbit/s MP3 through FFmpeg (found through the settings) of the WAV from `from_secs` on,
// checked to hold all of that. A set `stop` (the run's cancel) kills FFmpeg; the answer is then
// the cancel error.
Status convert_wav_to_mp3(const std::filesystem::path& wav_path, const std::filesystem::path& mp3_path,
                          const AppSettings& settings, const std::atomic<bool>* stop = nullptr, double from_secs = 0);
// The MP3 beside a video output (movie.mp4 gives movie.mp3, or movie_1.mp3 when that is taken)
// of the WAV from `from_secs` on, where the output's sound starts; answers the MP3's path.
Result<std::filesystem::path> write_mp3_sidecar(const std::filesystem::path& wav_path,
                                                const std::filesystem::path& video_path, const AppSettings& settings,
                                                const std::atomic<bool>* stop = nullptr, double from_secs = 0);

}  // namespace kestrel
