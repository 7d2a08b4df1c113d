#include "engine/media/ffmpeg_run.h"

#include "engine/media/ffmpeg_location.h"
#include "engine/media/process_registry.h"

namespace kestrel {

platform::SysResult<platform::Output> run_ffmpeg(const AppSettings& settings, std::vector<std::string> args,
                                                 bool capture_stdout) {
  platform::Command command{resolve_ffmpeg_path(settings).string(), std::move(args), platform::Stdio::Null,
                            capture_stdout ? platform::Stdio::Capture : platform::Stdio::Null,
                            platform::Stdio::Capture};
  command.end_with_parent = true;  // a sound run never outlives the program
  auto child = platform::spawn(command);
  if (!child) return std::unexpected(child.error());
  register_ffmpeg_pid(child->id());
  auto output = child->wait_with_output();
  unregister_ffmpeg_pid(child->id());
  return output;
}

}  // namespace kestrel
