#include "engine/pipeline/sound_track.h"

#include "engine/media/sound_track_mix.h"
#include "engine/movie/movie_open.h"
#include "engine/render_engine/sound_timeline.h"
#include "swf/swf.h"

namespace kestrel {

std::expected<void, SoundError> extract_sound_track(MovieBytes movie, const std::filesystem::path& wav_path,
                                                    const AppSettings& settings, const std::atomic<bool>* stop,
                                                    std::optional<std::uint32_t> end_frame) {
  const auto failed = [](AppError error, SoundFailure cause) {
    return std::unexpected(SoundError{std::move(error), cause});
  };
  // The sound track reports a movie that does not open as an audio failure. Parsing never fails:
  // a damaged tag arrives as an unknown one and is passed over.
  auto parsed = open_movie(movie, kFailedToDecompress, stop);
  if (!parsed) return failed(AppError::audio(parsed.error().message()), SoundFailure::NoUsableSound);
  auto schedule = schedule_sounds(*parsed, stop, end_frame);
  if (!schedule) return failed(std::move(schedule.error()), SoundFailure::System);
  return write_sound_track(*schedule, wav_path, settings, stop);
}

Status extract_audio(MovieBytes movie, const std::filesystem::path& wav_path, const AppSettings& settings,
                     const std::atomic<bool>* stop, std::optional<std::uint32_t> end_frame) {
  auto extracted = extract_sound_track(movie, wav_path, settings, stop, end_frame);
  if (!extracted) return std::unexpected(std::move(extracted.error().error));
  return {};
}

}  // namespace kestrel
