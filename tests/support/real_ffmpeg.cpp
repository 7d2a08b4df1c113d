/*
 * Runs ffmpeg through the platform process layer; when it cannot start, the returned output
 * carries wait status 256, which stands for exit code 1.
 */
#include "support/real_ffmpeg.h"

#include <gtest/gtest.h>

namespace kestrel::test {

platform::Output run_ffmpeg(std::vector<std::string> args) {
  platform::Command command;
  command.program = "ffmpeg";
  command.args = std::move(args);
  command.stdout_mode = platform::Stdio::Capture;
  command.stderr_mode = platform::Stdio::Capture;
  auto out = platform::run(command);
  if (out) return std::move(*out);
  ADD_FAILURE() << "ffmpeg did not start: " << out.error().message();
  return platform::Output{platform::ExitStatus::from_wait_status(1 << 8), {}, {}, false};
}

}  // namespace kestrel::test
