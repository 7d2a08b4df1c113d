#pragma once
// Runs the real FFmpeg on PATH for tests that make or check media files with it.

#include "platform/process.h"

#include <string>
#include <vector>

namespace kestrel::test {

// FFmpeg with these arguments, output and errors captured; a start failure fails the test and
// gives a failed status.
platform::Output run_ffmpeg(std::vector<std::string> args);

}  // namespace kestrel::test
