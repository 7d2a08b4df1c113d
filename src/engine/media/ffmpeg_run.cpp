#include "engine/media/ffmpeg_run.h"

#include "engine/media/ffmpeg_location.h"
#include "engine/media/process_registry.h"

namespace kestrel {

platform::SysResult<platform::Output> run_ffmpeg(const AppSettings& settings, std::vector<std::string> args,
                                                 const std::atomic<bool>* stop, bool capture_stdout) {
  platform::Command command{resolve_ffmpeg_path(settings).string(), std::move(args), platform::Stdio::Null,
                            capture_stdout ? platform::Stdio::Capture : platform::Stdio::Null,
                            platform::Stdio::Capture};
  command.end_with_parent = true;  // a sound run never outlives the program
  return run_registered(command, stop);
}

}  // namespace kestrel
