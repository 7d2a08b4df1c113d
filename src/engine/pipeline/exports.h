#pragma once
// The two roads of a conversion run that need no render thread: the movie's sound alone as MP3
// or WAV, and an image sequence rendered and written frame by frame on the run's own thread.

#include "engine/media/encoder_config.h"
#include "engine/pipeline/conversion_run.h"
#include "engine/pipeline/frame_finish.h"
#include "engine/pipeline/output_plan.h"
#include "model/format_traits.h"

namespace kestrel {

// Extracts the whole sound track into a temporary WAV in the output folder, then converts it to
// MP3 or copies it to the output path (the next free name when that is taken; the answer is the
// name taken). A movie without sound fails (Audio). The temporary WAV never outlives the call,
// and a cancelled export leaves no file.
Result<std::filesystem::path> export_audio_only(RunControl& control, std::span<const std::uint8_t> movie,
                                                const std::filesystem::path& output_path,
                                                const std::filesystem::path& output_folder, AudioFile file,
                                                const AppSettings& app_settings, const ProgressSink& reporter);

// Renders `range` at render size (finish.render_*) and writes each frame, finished to the encode
// size, as a numbered image into `folder`, which `config` names as its output path. Honours
// cancel and pause between frames; the images written stay when it stops (the caller writes
// into a folder of its own and gives it its name only on success).
Result<std::filesystem::path> export_image_sequence(RunControl& control, std::span<const std::uint8_t> movie,
                                                    const EncoderConfig& config, FrameRange range,
                                                    const FrameFinish& finish, const std::filesystem::path& folder,
                                                    const ProgressSink& reporter, const RunServices& services);

// Removes an output that a run had already given its name when the run was cancelled (a file, or
// a sequence folder with its images); a failure is logged.
void remove_output(const std::filesystem::path& output);

}  // namespace kestrel
