// The MP3 conversion of a sound track and the MP3 sidecar.

#include "engine/media/audio.h"

#include "base/os_error.h"
#include "base/utf8.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_failure.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/media/ffmpeg_run.h"
#include "engine/media/output_check.h"
#include "platform/staged_output.h"

namespace kestrel {

Status convert_wav_to_mp3(const std::filesystem::path& wav_path, const std::filesystem::path& mp3_path,
                          const AppSettings& settings, const std::atomic<bool>* stop, double from_secs) {
  std::vector<std::string> args = {"-y"};
  if (from_secs > 0) args.insert(args.end(), {"-ss", seconds_text(from_secs)});
  args.insert(args.end(), {"-i", ffmpeg_path_arg(wav_path), "-vn", "-codec:a", "libmp3lame", "-b:a", "192k",
                           "-loglevel", "warning", ffmpeg_path_arg(mp3_path)});
  auto run = run_ffmpeg(settings, std::move(args), stop);
  if (!run) return std::unexpected(AppError::audio("Failed to run ffmpeg for MP3: " + os_error_text(run.error())));
  if (run->stopped) return std::unexpected(work_cancelled());
  const std::string err = utf8_lossy(run->stderr_bytes);
  // FFmpeg may exit 0 after failing to write the end of the file (a full disk): its words are
  // the cause, put first, and the folder names the disk.
  if (auto failure = ffmpeg_write_failure(err, fmt::format("the MP3 in {}", mp3_path.parent_path().string()))) {
    return std::unexpected(AppError::audio(std::move(*failure)));
  }
  // A killed FFmpeg, or one that says nothing, is named by how it ended.
  if (!run->status.success()) {
    return std::unexpected(AppError::audio("ffmpeg MP3 encode failed: " + ffmpeg_failure_cause(run->status, err)));
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(mp3_path, ec);
  if (ec || size == 0) return std::unexpected(AppError::audio("ffmpeg produced empty MP3"));
  // The MP3 must hold the whole sound; a WAV whose length cannot be read is not compared.
  if (auto sent = wav_seconds(wav_path)) {
    *sent = std::max(*sent - std::max(from_secs, 0.0), 0.0);
    auto counted = count_media(resolve_ffmpeg_path(settings), mp3_path, StreamKind::Audio, stop);
    // A check that cannot run fails the conversion as an audio failure; a cancel stays the cancel.
    if (!counted && counted.error().kind() == AppError::Kind::Encoder) {
      return std::unexpected(AppError::audio(counted.error().message()));
    }
    if (!counted) return std::unexpected(counted.error());
    if (!holds_sent_sound(counted->seconds, *sent)) {
      return std::unexpected(AppError::audio(
          fmt::format("Output is incomplete: {:.2f} of {:.2f} seconds of sound written", counted->seconds, *sent)));
    }
  }
  return {};
}

Result<std::filesystem::path> write_mp3_sidecar(const std::filesystem::path& wav_path,
                                                const std::filesystem::path& video_path, const AppSettings& settings,
                                                const std::atomic<bool>* stop, double from_secs) {
  auto mp3_path = video_path;
  mp3_path.replace_extension("mp3");
  platform::StagedOutput staged(mp3_path);
  KESTREL_TRY(convert_wav_to_mp3(wav_path, staged.temp_path(), settings, stop, from_secs));
  // Never over a file this run did not write: a taken name gives the next free one.
  auto committed = staged.commit_as_new();
  if (!committed) return std::unexpected(AppError::io(committed.error()));
  return *committed;
}

}  // namespace kestrel
