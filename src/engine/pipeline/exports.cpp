#include "engine/pipeline/exports.h"

#include "base/log.h"
#include "base/os_error.h"
#include "base/owned_path.h"
#include "base/try.h"
#include "base/uuid.h"
#include "engine/media/audio.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/pipeline/render_thread.h"
#include "engine/pipeline/sound_track.h"
#include "platform/staged_output.h"

#include <chrono>
#include <thread>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kPipeline;

// The output's file made from the extracted WAV at `temp_path`. The switch has no default: an
// audio file added to the table stops the build here until it is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
Status write_audio_file(AudioFile file, const std::filesystem::path& wav, const std::filesystem::path& temp_path,
                        RunControl& control, const AppSettings& app_settings) {
  switch (file) {
    case AudioFile::Mp3:
      if (auto converted = convert_wav_to_mp3(wav, temp_path, app_settings, &control.cancel); !converted) {
        return std::unexpected(failure_or_cancel(control, converted.error()));
      }
      return {};
    case AudioFile::Wav: {
      // The extracted WAV is the output: renamed when it lies on the same disk (which needs no
      // room), copied otherwise.
      std::error_code ec;
      std::filesystem::rename(wav, temp_path, ec);
      if (ec) {
        if (auto copied = platform::copy_file_contents(wav, temp_path); !copied) {
          return std::unexpected(AppError::audio(fmt::format(
              "{}: failed to copy the WAV to {}", os_error_text(copied.error()), temp_path.parent_path().string())));
        }
      }
      return {};
    }
  }
  return {};
}
#pragma GCC diagnostic pop

}  // namespace

Result<std::filesystem::path> export_audio_only(RunControl& control, std::span<const std::uint8_t> movie,
                                                const std::filesystem::path& output_path,
                                                const std::filesystem::path& output_folder, AudioFile file,
                                                const AppSettings& app_settings, const ProgressSink& reporter) {
  log::info(kTarget, "[Audio Pipeline] Audio-only export -> {}", output_path.string());
  control.progress.exchange(10);
  reporter.report(1, 2);
  if (control.cancel_requested()) return std::unexpected(cancelled_run(control));

  OwnedPath wav(output_folder / fmt::format("{}{}.wav", platform::kTempAudioPrefix, new_uuid_v4()));
  if (auto extracted = extract_sound_track(movie, wav.path(), app_settings, &control.cancel); !extracted) {
    if (control.cancel_requested()) return std::unexpected(cancelled_run(control));
    AppError& error = extracted.error().error;
    // Something outside the movie (the disk, a killed decoder) is the failure itself, not a
    // movie without sound. A WAV that cannot be created says where.
    if (extracted.error().cause == SoundFailure::System) {
      if (error.kind() != AppError::Kind::Io) return std::unexpected(std::move(error));
      return std::unexpected(AppError::audio(
          fmt::format("{}: cannot write the WAV in {}", os_error_text(error.io_code()), output_folder.string())));
    }
    // Without FFmpeg only the movie's uncompressed sound can be read; when that was not enough,
    // the missing FFmpeg is the cause.
    if (auto found = locate_ffmpeg(app_settings); !found) return std::unexpected(found.error());
    // The cause is an Audio error too: its kind is said once, by this one.
    return std::unexpected(
        AppError::audio(fmt::format("No audio track found or extraction failed: {}", error.message())));
  }
  control.progress.exchange(60);
  reporter.report(1, 2);
  if (control.cancel_requested()) return std::unexpected(cancelled_run(control));

  // The file is made under a temporary name and takes the output's name only when complete; a
  // cancel kills the MP3 encode, and a cancel at any point before the rename leaves nothing.
  platform::StagedOutput staged(output_path);
  KESTREL_TRY(write_audio_file(file, wav.path(), staged.temp_path(), control, app_settings));
  wav.remove();
  if (control.cancel_requested()) return std::unexpected(cancelled_run(control));
  auto committed = staged.commit_as_new();
  if (!committed) return std::unexpected(AppError::io(committed.error()));
  if (control.cancel_requested()) {
    remove_output(*committed);
    return std::unexpected(cancelled_run(control));
  }
  control.progress.exchange(100);
  reporter.report(2, 2);
  control.set_state(RunState::Completed);
  return *committed;
}

Result<std::filesystem::path> export_image_sequence(RunControl& control, std::span<const std::uint8_t> movie,
                                                    const EncoderConfig& config, FrameRange range,
                                                    const FrameFinish& finish, const std::filesystem::path& folder,
                                                    const ProgressSink& reporter, const RunServices& services) {
  if (!services.make_engine) return std::unexpected(AppError::render("No render engine available"));
  if (!services.make_sink) return std::unexpected(AppError::pipeline("No frame sink available"));
  auto made = services.make_engine(finish.render_width, finish.render_height);
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<RenderEngine> engine = std::move(*made);
  // The engine stops a long load, preparation or render when it sees the cancel; its failure is
  // then the cancel.
  engine->set_cancel(&control.cancel);
  const auto failed = [&control](const AppError& error) { return std::unexpected(failure_or_cancel(control, error)); };
  if (auto loaded = engine->load_swf(movie); !loaded) return failed(loaded.error());
  if (auto sought = seek_to_start(*engine, range.start); !sought) return failed(sought.error());

  auto sink = services.make_sink(config, AppSettings{});
  if (!sink) return std::unexpected(sink.error());
  const std::uint32_t count = range.count();
  std::uint32_t written = 0;
  for (std::uint32_t i = range.start; i < range.end; ++i) {
    if (!wait_out_pause(control)) return std::unexpected(cancelled_run(control));
    auto frame = render_next(*engine, i);
    if (!frame) return failed(frame.error());
    finish.apply(frame->rgba);
    KESTREL_TRY((*sink)->write_frame(std::as_bytes(std::span(frame->rgba)), i));
    ++written;
    control.progress.exchange(progress_percent(written, count));
    reporter.report(written, count);
  }
  KESTREL_TRY((*sink)->finish());
  return folder;
}

void remove_output(const std::filesystem::path& output) {
  std::error_code ec;
  std::filesystem::remove_all(output, ec);
  if (ec)
    log::warn(kTarget, "[Video Pipeline] Could not remove the output of a cancelled run {}: {}", output.string(),
              os_error_text(ec));
}

}  // namespace kestrel
