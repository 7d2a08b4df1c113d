#pragma once
// One conversion of one job, from the bytes of a movie file to the finished output: a video or
// GIF file through a render thread, a bounded frame queue and a frame sink; an image sequence
// rendered and written frame by frame; or the movie's sound alone as MP3 or WAV.
//
// Blocking: it runs on the job's worker thread until the conversion has ended, honours the
// cancel request of its RunControl throughout and reports progress into it and into the job
// list. Nothing it starts outlives it: the render thread is joined, the encoder finished or
// killed, the temporary WAV removed, on every way out.

#include "engine/media/frame_sink.h"
#include "engine/pipeline/run_control.h"
#include "engine/render_engine/render_engine.h"
#include "model/app_error.h"
#include "model/app_settings.h"
#include "model/convert_settings.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrel {

// What a run builds its engine and its output with.
struct RunServices {
  RenderEngineFactory make_engine;
  // For video and GIF the encoder; for image sequences the config's output_path is the folder.
  FrameSinkFactory make_sink;
};

// FFmpeg's encoder for video and GIF, image files for the sequences.
FrameSinkFactory default_frame_sink_factory();
// The program's own render engine and sinks; the engine finds FFmpeg through the settings.
RunServices default_run_services(const AppSettings& app_settings = {});

// The whole run. The result is the produced path (for an image sequence, its folder). A honoured
// cancel sets the state to Cancelled and fails with Job "Cancelled by user"; an exception inside
// the run becomes a Pipeline error carrying its message.
Result<std::filesystem::path> run_conversion(const std::shared_ptr<RunControl>& control,
                                             std::vector<std::uint8_t> movie, std::string_view file_stem,
                                             const ConvertSettings& settings, const AppSettings& app_settings,
                                             const std::optional<std::filesystem::path>& output_path,
                                             const ProgressSink& reporter, const RunServices& services);

inline Result<std::filesystem::path> run_conversion(const std::shared_ptr<RunControl>& control,
                                                    std::vector<std::uint8_t> movie, std::string_view file_stem,
                                                    const ConvertSettings& settings, const AppSettings& app_settings,
                                                    const std::optional<std::filesystem::path>& output_path,
                                                    const ProgressSink& reporter) {
  return run_conversion(control, std::move(movie), file_stem, settings, app_settings, output_path, reporter,
                        default_run_services(app_settings));
}

// The run's answer to a honoured cancel: state := Cancelled and Job "Cancelled by user".
AppError cancelled_run(RunControl& control);
// A failure of work that looks at the run's cancel: the cancel (as cancelled_run) when the run
// was cancelled, since the work then stopped because of it; else the failure itself.
AppError failure_or_cancel(RunControl& control, AppError error);
// True for the error cancelled_run gives and nothing else: a failure whose text merely holds the
// word (a path, FFmpeg's message) is not a cancel.
bool is_cancel_error(const AppError& error);

}  // namespace kestrel
