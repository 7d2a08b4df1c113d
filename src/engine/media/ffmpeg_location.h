#pragma once
// Where the FFmpeg executable is found.

#include "model/app_error.h"
#include "model/app_settings.h"

#include <filesystem>
#include <optional>

namespace kestrel {

// The environment variable naming the source folder during development; its 3rd/ffmpeg/ffmpeg
// is the third candidate.
inline constexpr const char* kSourceDirVariable = "KESTREL_SOURCE_DIR";

// The first candidate whose metadata can be read (a file or a folder alike): the settings'
// `ffmpeg_path`, 3rd/ffmpeg/ffmpeg beside the running program, 3rd/ffmpeg/ffmpeg under
// $KESTREL_SOURCE_DIR (when its value is valid UTF-8), else the bare name "ffmpeg", which the
// process layer looks up on PATH. A relative candidate without a folder part comes back as
// "./name", so it is started from the working folder and never searched on PATH.
// Never fails; writes no log.
std::filesystem::path resolve_ffmpeg_path(const AppSettings& settings);
// The same with the program's folder given (none: it cannot be found).
std::filesystem::path resolve_ffmpeg_path(const AppSettings& settings,
                                          const std::optional<std::filesystem::path>& program_dir);

// Whether a run can start FFmpeg at all: the resolved candidate exists, or for the bare name an
// executable "ffmpeg" is on PATH. Fails with AppError::FfmpegNotFound otherwise, so that a run
// says so up front instead of failing later in whatever first needs FFmpeg.
Status locate_ffmpeg(const AppSettings& settings);

}  // namespace kestrel
