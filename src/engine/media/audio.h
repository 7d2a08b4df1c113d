#pragma once
// The movie's sound as a 16-bit PCM WAV file, and WAV to MP3.
//
// Extraction hands an uncompressed temporary copy of the movie to FFmpeg (the one the user's
// settings name) first; when that fails in any way, the movie's streamed uncompressed PCM sound
// is read natively and written by our own WAV writer. Every call blocks on the calling thread;
// nothing is shared between calls.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "model/app_error.h"
#include "model/app_settings.h"

namespace kestrel {

using MovieBytes = std::span<const std::uint8_t>;

// The native collector's result.
struct PcmAudio {
  std::vector<float> samples;  // interleaved by channel, nominally -1.0 to just under 1.0
  std::uint32_t sample_rate = 44100;
  std::uint16_t channels = 2;  // 1 or 2
  std::uint16_t bits_per_sample = 16;
};

// The WAV header's size.
inline constexpr std::uint32_t kWavHeaderSize = 44;

// Why a sound extraction failed.
enum class SoundFailure {
  NoUsableSound,  // the movie holds no sound that can be read: the output goes without sound
  System,         // something outside the movie stopped it (a full disk, a killed FFmpeg)
};
struct SoundError {
  AppError error;
  SoundFailure cause = SoundFailure::NoUsableSound;
};

// The sound track of a whole movie file (compressed or not) into a WAV file: FFmpeg (found
// through the settings) first, the native collector when FFmpeg fails (its failure is logged).
// When FFmpeg failed for a reason outside the movie and the native collector finds nothing, the
// answer is FFmpeg's failure (System): a movie with sound never silently loses it. A set `stop`
// (the run's cancel) ends the movie's decompression early and skips the native collector.
std::expected<void, SoundError> extract_sound_track(MovieBytes movie, const std::filesystem::path& wav_path,
                                                    const AppSettings& settings,
                                                    const std::atomic<bool>* stop = nullptr);
// extract_sound_track with the error alone.
Status extract_audio(MovieBytes movie, const std::filesystem::path& wav_path, const AppSettings& settings,
                     const std::atomic<bool>* stop = nullptr);
// FFmpeg alone, through an uncompressed temporary copy of the movie (48 kHz stereo 16-bit).
Status extract_audio_ffmpeg(MovieBytes movie, const std::filesystem::path& wav_path, const AppSettings& settings);
// True when a top-level tag is DefineSound, SoundStreamHead or SoundStreamHead2.
// A set `stop` ends the look early with false.
bool swf_has_sound(MovieBytes movie, const std::atomic<bool>* stop = nullptr);
// The streamed sound of the root timeline when its stream header declares uncompressed PCM
// (formats 0 and 3, 8-bit or 16-bit samples, mono or stereo); blocks of a compressed stream
// are skipped, so a movie with nothing usable answers "No audio data found in SWF".
Result<PcmAudio> collect_native_audio(MovieBytes movie, const std::atomic<bool>* stop = nullptr);
// A 16-bit PCM RIFF/WAVE file with a 44-byte header. A file that cannot be created is an Io
// error; a failed write an Audio error (the partly written file stays).
Status write_wav(const PcmAudio& audio, const std::filesystem::path& path);
// 192 kbit/s MP3 through FFmpeg (found through the settings), checked to hold the whole WAV. A
// set `stop` (the run's cancel) kills FFmpeg; the answer is then the cancel error.
Status convert_wav_to_mp3(const std::filesystem::path& wav_path, const std::filesystem::path& mp3_path,
                          const AppSettings& settings, const std::atomic<bool>* stop = nullptr);
// The MP3 beside a video output (movie.mp4 gives movie.mp3, or movie_1.mp3 when that is taken);
// answers the MP3's path.
Result<std::filesystem::path> write_mp3_sidecar(const std::filesystem::path& wav_path,
                                                const std::filesystem::path& video_path, const AppSettings& settings,
                                                const std::atomic<bool>* stop = nullptr);

}  // namespace kestrel
