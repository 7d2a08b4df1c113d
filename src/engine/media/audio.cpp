// Sound extraction through FFmpeg (with the native fallback) and the MP3 conversion.

#include "engine/media/audio.h"

#include "base/log.h"
#include "base/utf8.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/media/movie_copy.h"
#include "engine/media/process_registry.h"
#include "platform/process.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel_lib::engine::audio";

// FFmpeg with no input and no output streams, its standard error captured. The child is in the
// process registry while it runs, so closing the program or cancelling every job kills a sound
// run that hangs instead of waiting for it (the preview thread and the program's exit would).
platform::SysResult<platform::Output> run_ffmpeg(const AppSettings& settings, std::vector<std::string> args) {
  auto child = platform::spawn(platform::Command{resolve_ffmpeg_path(settings).string(), std::move(args),
                                                 platform::Stdio::Null, platform::Stdio::Null,
                                                 platform::Stdio::Capture});
  if (!child) return std::unexpected(child.error());
  register_ffmpeg_pid(child->id());
  auto output = child->wait_with_output();
  unregister_ffmpeg_pid(child->id());
  return output;
}

}  // namespace

Status extract_audio(MovieBytes movie, const std::filesystem::path& wav_path, const AppSettings& settings) {
  auto extracted = extract_audio_ffmpeg(movie, wav_path, settings);
  if (extracted) return {};
  log::info(kTarget, "[Audio] ffmpeg extraction failed ({}), trying native decoder", extracted.error());
  auto audio = collect_native_audio(movie);
  if (!audio) return std::unexpected(audio.error());
  return write_wav(*audio, wav_path);
}

Status extract_audio_ffmpeg(MovieBytes movie, const std::filesystem::path& wav_path, const AppSettings& settings) {
  if (!swf_has_sound(movie)) return std::unexpected(AppError::audio("No audio stream in SWF"));
  auto copy = write_uncompressed_movie_copy(movie, "kestrel_audio_");
  if (!copy) return std::unexpected(AppError::audio("Failed to write temp SWF: " + copy.error()));

  auto run = run_ffmpeg(settings, {"-y", "-i", copy->path().string(), "-vn", "-acodec", "pcm_s16le", "-ar",
                                        "48000", "-ac", "2", "-loglevel", "warning", ffmpeg_path_arg(wav_path)});
  if (!run) return std::unexpected(AppError::audio("Failed to run ffmpeg: " + os_error_text(run.error())));
  if (!run->status.success()) {
    return std::unexpected(AppError::audio("ffmpeg audio extraction failed: " + std::string(trim_ascii_space(utf8_lossy(run->stderr_bytes)))));
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(wav_path, ec);
  if (ec || size < kWavHeaderSize) return std::unexpected(AppError::audio("ffmpeg produced empty audio output"));
  log::info(kTarget, "[Audio] Extracted via ffmpeg -> {} ({} bytes)", wav_path.string(), size);
  return {};
}

Status convert_wav_to_mp3(const std::filesystem::path& wav_path, const std::filesystem::path& mp3_path,
                          const AppSettings& settings) {
  auto run = run_ffmpeg(settings, {"-y", "-i", ffmpeg_path_arg(wav_path), "-vn", "-codec:a", "libmp3lame", "-b:a",
                                   "192k", "-loglevel", "warning", ffmpeg_path_arg(mp3_path)});
  if (!run) return std::unexpected(AppError::audio("Failed to run ffmpeg for MP3: " + os_error_text(run.error())));
  if (!run->status.success()) {
    return std::unexpected(AppError::audio("ffmpeg MP3 encode failed: " + std::string(trim_ascii_space(utf8_lossy(run->stderr_bytes)))));
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(mp3_path, ec);
  if (ec || size == 0) return std::unexpected(AppError::audio("ffmpeg produced empty MP3"));
  return {};
}

Result<std::filesystem::path> write_mp3_sidecar(const std::filesystem::path& wav_path,
                                                const std::filesystem::path& video_path, const AppSettings& settings) {
  auto mp3_path = video_path;
  mp3_path.replace_extension("mp3");
  KESTREL_TRY(convert_wav_to_mp3(wav_path, mp3_path, settings));
  return mp3_path;
}

}  // namespace kestrel
