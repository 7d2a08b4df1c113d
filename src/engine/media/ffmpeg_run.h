#pragma once
// A short FFmpeg run (the MP3 conversion, a sound decode) waited for to its end.

#include "engine/media/process_registry.h"
#include "model/app_settings.h"
#include "platform/process.h"

#include <atomic>
#include <string>
#include <vector>

namespace kestrel {

// FFmpeg (found through the settings) with no standard input or output and its standard error
// captured. The child is in the process registry while it runs, so closing the program or
// cancelling every job kills a run that hangs instead of waiting for it; a set `stop` (the
// run's cancel) kills it as well (the answer is then `stopped`).
SysResult<platform::Output> run_ffmpeg(const AppSettings& settings, std::vector<std::string> args,
                                       const std::atomic<bool>* stop = nullptr);
// FFmpeg started the same way, with its standard output piped for the caller to read as it
// comes (RegisteredRun::take_output), so an answer of any size is read whole.
SysResult<RegisteredRun> start_ffmpeg_reading(const AppSettings& settings, std::vector<std::string> args);

}  // namespace kestrel
