// Sound extraction through FFmpeg (with the native fallback) and the MP3 conversion.

#include "engine/media/audio.h"

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/media/encoder.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/media/movie_copy.h"
#include "engine/media/output_check.h"
#include "engine/media/process_registry.h"
#include "platform/staged_output.h"
#include "platform/process.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel_lib::engine::audio";

// FFmpeg with no input and no output streams, its standard error captured. The child is in the
// process registry while it runs, so closing the program or cancelling every job kills a sound
// run that hangs instead of waiting for it (the preview thread and the program's exit would);
// a set `stop` (the run's cancel) kills it as well.
platform::SysResult<platform::Output> run_ffmpeg(const AppSettings& settings, std::vector<std::string> args,
                                                 const std::atomic<bool>* stop = nullptr) {
  platform::Command command{resolve_ffmpeg_path(settings).string(), std::move(args), platform::Stdio::Null,
                            platform::Stdio::Null, platform::Stdio::Capture};
  command.end_with_parent = true;  // a sound run never outlives the program
  return run_registered(command, stop);
}

// System errors FFmpeg reports in its own words (the system's error texts) when it cannot
// write its output or read its input for a reason outside the movie.
bool names_system_error(std::string_view text) {
  for (int code : {ENOSPC, EDQUOT, EROFS, EACCES, EPERM, EIO, EFBIG, ENOENT}) {
    if (text.find(std::strerror(code)) != std::string_view::npos) return true;
  }
  return false;
}

// FFmpeg's extraction, and whether a failure lies outside the movie.
std::expected<void, SoundError> ffmpeg_extraction(MovieBytes movie, const std::filesystem::path& wav_path,
                                                  const AppSettings& settings, const std::atomic<bool>* stop) {
  auto fail = [](std::string message, SoundFailure cause) {
    return std::unexpected(SoundError{AppError::audio(std::move(message)), cause});
  };
  if (!swf_has_sound(movie, stop)) return fail("No audio stream in SWF", SoundFailure::NoUsableSound);
  auto copy = write_uncompressed_movie_copy(movie, "kestrel_audio_", stop);
  if (!copy) {
    return fail("Failed to write temp SWF: " + copy.error().text,
                copy.error().movie_fault ? SoundFailure::NoUsableSound : SoundFailure::System);
  }
  auto run = run_ffmpeg(settings, {"-y", "-i", ffmpeg_path_arg(copy->path()), "-vn", "-acodec", "pcm_s16le", "-ar", "48000",
                                   "-ac", "2", "-loglevel", "warning", ffmpeg_path_arg(wav_path)},
                        stop);
  if (!run) return fail("Failed to run ffmpeg: " + os_error_text(run.error()), SoundFailure::System);
  if (!run->status.success()) {
    const std::string err(trim_ascii_space(utf8_lossy(run->stderr_bytes)));
    // A signal (a kill, the system's memory killer) is never the movie's doing.
    if (run->status.signal()) {
      return fail("ffmpeg audio extraction failed: " + exit_status_text(run->status) + (err.empty() ? "" : ": " + err),
                  SoundFailure::System);
    }
    return fail("ffmpeg audio extraction failed: " + err,
                names_system_error(err) ? SoundFailure::System : SoundFailure::NoUsableSound);
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(wav_path, ec);
  if (ec || size < kWavHeaderSize) return fail("ffmpeg produced empty audio output", SoundFailure::NoUsableSound);
  log::info(kTarget, "[Audio] Extracted via ffmpeg -> {} ({} bytes)", wav_path.string(), size);
  return {};
}

}  // namespace

std::expected<void, SoundError> extract_sound_track(MovieBytes movie, const std::filesystem::path& wav_path,
                                                    const AppSettings& settings, const std::atomic<bool>* stop) {
  auto extracted = ffmpeg_extraction(movie, wav_path, settings, stop);
  if (extracted) return {};
  if (stop != nullptr && stop->load()) return std::unexpected(std::move(extracted.error()));
  log::info(kTarget, "[Audio] ffmpeg extraction failed ({}), trying native decoder", extracted.error().error);
  auto audio = collect_native_audio(movie, stop);
  if (!audio) {
    if (extracted.error().cause == SoundFailure::System) return std::unexpected(std::move(extracted.error()));
    return std::unexpected(SoundError{audio.error(), SoundFailure::NoUsableSound});
  }
  if (auto written = write_wav(*audio, wav_path); !written) {
    return std::unexpected(SoundError{written.error(), SoundFailure::System});
  }
  return {};
}

Status extract_audio(MovieBytes movie, const std::filesystem::path& wav_path, const AppSettings& settings,
                     const std::atomic<bool>* stop) {
  auto extracted = extract_sound_track(movie, wav_path, settings, stop);
  if (!extracted) return std::unexpected(std::move(extracted.error().error));
  return {};
}

Status extract_audio_ffmpeg(MovieBytes movie, const std::filesystem::path& wav_path, const AppSettings& settings) {
  auto extracted = ffmpeg_extraction(movie, wav_path, settings, nullptr);
  if (!extracted) return std::unexpected(std::move(extracted.error().error));
  return {};
}

Status convert_wav_to_mp3(const std::filesystem::path& wav_path, const std::filesystem::path& mp3_path,
                          const AppSettings& settings, const std::atomic<bool>* stop) {
  auto run = run_ffmpeg(settings,
                        {"-y", "-i", ffmpeg_path_arg(wav_path), "-vn", "-codec:a", "libmp3lame", "-b:a", "192k",
                         "-loglevel", "warning", ffmpeg_path_arg(mp3_path)},
                        stop);
  if (!run) return std::unexpected(AppError::audio("Failed to run ffmpeg for MP3: " + os_error_text(run.error())));
  if (run->stopped) return std::unexpected(work_cancelled());
  const std::string err = utf8_lossy(run->stderr_bytes);
  // FFmpeg may exit 0 after failing to write the end of the file (a full disk): its words are
  // the cause, put first.
  if (auto failure = ffmpeg_write_failure(err)) return std::unexpected(AppError::audio(std::move(*failure)));
  if (!run->status.success()) {
    return std::unexpected(AppError::audio("ffmpeg MP3 encode failed: " + std::string(trim_ascii_space(err))));
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(mp3_path, ec);
  if (ec || size == 0) return std::unexpected(AppError::audio("ffmpeg produced empty MP3"));
  // The MP3 must hold the whole sound; a WAV whose length cannot be read is not compared.
  if (auto sent = wav_seconds(wav_path)) {
    auto counted = count_media(resolve_ffmpeg_path(settings), mp3_path, StreamKind::Audio, stop);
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
                                                const std::atomic<bool>* stop) {
  auto mp3_path = video_path;
  mp3_path.replace_extension("mp3");
  platform::StagedOutput staged(mp3_path);
  KESTREL_TRY(convert_wav_to_mp3(wav_path, staged.temp_path(), settings, stop));
  // Never over a file this run did not write: a taken name gives the next free one.
  auto committed = staged.commit_as_new();
  if (!committed) return std::unexpected(AppError::io(committed.error()));
  return *committed;
}

}  // namespace kestrel
