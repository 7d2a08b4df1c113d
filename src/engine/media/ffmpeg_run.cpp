/*
 * Starts FFmpeg in two ways: waited for with its output discarded, or handed back running with its
 * output piped to the caller. Both build their command in one helper, so they differ only in
 * standard output.
 */
#include "engine/media/ffmpeg_run.h"

#include "engine/media/ffmpeg_location.h"

namespace kestrel {

namespace {

platform::Command ffmpeg_command(const AppSettings& settings, std::vector<std::string> args, platform::Stdio output) {
  // The path is resolved for each command, so changed settings count from the next run.
  platform::Command command{resolve_ffmpeg_path(settings).string(), std::move(args), platform::Stdio::Null, output,
                            platform::Stdio::Capture};
  command.end_with_parent = true;  // a sound run never outlives the program
  return command;
}

}  // namespace

SysResult<platform::Output> run_ffmpeg(const AppSettings& settings, std::vector<std::string> args,
                                       const std::atomic<bool>* stop) {
  return run_registered(ffmpeg_command(settings, std::move(args), platform::Stdio::Null), stop);
}

SysResult<RegisteredRun> start_ffmpeg_reading(const AppSettings& settings, std::vector<std::string> args) {
  return RegisteredRun::start(ffmpeg_command(settings, std::move(args), platform::Stdio::Pipe));
}

}  // namespace kestrel
