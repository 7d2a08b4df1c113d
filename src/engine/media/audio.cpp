// The MP3 conversion of a sound track and the MP3 sidecar.

#include "engine/media/audio.h"

#include "base/os_error.h"
#include "base/utf8.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_run.h"
#include "platform/staged_output.h"

namespace kestrel {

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
  platform::StagedOutput staged(mp3_path);
  KESTREL_TRY(convert_wav_to_mp3(wav_path, staged.temp_path(), settings));
  if (auto committed = staged.commit(); !committed) return std::unexpected(AppError::io(committed.error()));
  return mp3_path;
}

}  // namespace kestrel
