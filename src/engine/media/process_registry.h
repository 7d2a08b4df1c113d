#pragma once
// The process-wide registry of running FFmpeg encoder and sound processes, so that closing the
// window, clearing the job list or cancelling a job can kill every one still running.
//
// Encoders and the sound extraction and MP3 runs are entered (the short probe and validation
// runs, which have time limits of their own, are not).
// Each entry holds a pidfd opened at registration, while the process is still an unreaped child
// of ours, so a kill can never reach an unrelated process that later got the same id.
// The registry's lock is held only to change or copy the list, never while a process is
// started, waited for or killed.

#include <cstdint>
#include <vector>

namespace kestrel {

// Whose processes a registration belongs to: the job runs' (the default) or the preview's.
// Clearing the job list ends the jobs' processes and leaves the preview's sound preparation be.
enum class ProcessGroup : std::uint8_t { Jobs, Preview };

// While it exists, the calling thread's registrations belong to `group` (the preview thread
// holds one for its whole life). Scopes nest; leaving one restores the group before it.
class ProcessGroupScope {
 public:
  explicit ProcessGroupScope(ProcessGroup group);
  ~ProcessGroupScope();
  ProcessGroupScope(const ProcessGroupScope&) = delete;
  ProcessGroupScope& operator=(const ProcessGroupScope&) = delete;

 private:
  ProcessGroup previous_;
};

// Enters a running child of this process, in the calling thread's group; call it before the
// child is waited for.
// The same id may be entered more than once.
void register_ffmpeg_pid(std::uint32_t pid);
// Removes every entry of the id (logs also when there was none).
void unregister_ffmpeg_pid(std::uint32_t pid);
// Empties the registry and sends SIGKILL to each process that was in it, in registration
// order. Does not wait for the processes; their owners notice and reap them.
void kill_all_ffmpeg();
// The same for the entries of the job runs only.
void kill_job_ffmpeg();
// The registered ids in registration order.
std::vector<std::uint32_t> registered_ffmpeg_pids();

}  // namespace kestrel
