#pragma once
// A short FFmpeg run (the MP3 conversion, a sound decode) waited for to its end.

#include <atomic>
#include <string>
#include <vector>

#include "model/app_settings.h"
#include "platform/process.h"

namespace kestrel {

// FFmpeg (found through the settings) with no standard input, its standard error and, when
// asked, its standard output captured. The child is in the process registry while it runs, so
// closing the program or cancelling every job kills a run that hangs instead of waiting for it;
// a set `stop` (the run's cancel) kills it as well (the answer is then `stopped`).
platform::SysResult<platform::Output> run_ffmpeg(const AppSettings& settings, std::vector<std::string> args,
                                                 const std::atomic<bool>* stop = nullptr, bool capture_stdout = false);

}  // namespace kestrel
