#pragma once
// The process-wide registry of running FFmpeg encoder and sound processes, so that closing the
// window, clearing the job list or cancelling a job can kill every one still running.
//
// Every FFmpeg a conversion starts is entered: the encoder, the output checks, the stream
// decoder, the sound extraction and the MP3 runs (the short hardware probes, which have time
// limits of their own, are not).
// Each entry holds a pidfd opened at registration, while the process is still an unreaped child
// of ours, so a kill can never reach an unrelated process that later got the same id.
// The registry's lock is held only to change or copy the list, never while a process is
// started, waited for or killed.

#include "platform/process.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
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

// A child's entry in the registry for as long as this lives. Declare it after the Child it
// names, so it goes first, before the child is reaped.
class RegisteredPid {
 public:
  RegisteredPid() = default;
  explicit RegisteredPid(std::uint32_t pid) : pid_(pid) { register_ffmpeg_pid(pid); }
  RegisteredPid(RegisteredPid&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  RegisteredPid& operator=(RegisteredPid&& other) noexcept {
    if (this != &other) {
      release();
      pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
  }
  RegisteredPid(const RegisteredPid&) = delete;
  RegisteredPid& operator=(const RegisteredPid&) = delete;
  ~RegisteredPid() { release(); }
  void release() {
    if (pid_ != 0) unregister_ffmpeg_pid(std::exchange(pid_, 0));
  }

 private:
  std::uint32_t pid_ = 0;
};

// An FFmpeg run that ends on its own (an output check, a sound conversion), started and
// registered, so that others can run beside it before it is waited for. Dropping it unwaited
// kills and reaps it.
class RegisteredRun {
 public:
  static SysResult<RegisteredRun> start(const platform::Command& command);

  // Waits for it: the program's close kills it through the registry, and a set `stop` (the
  // run's cancel) kills it as well (the answer is then `stopped`). Once only.
  SysResult<platform::Output> wait(const std::atomic<bool>* stop = nullptr);
  // Whether it has ended, waiting up to `limit` (an error to wait counts as ended: wait tells).
  // An ended run is reaped and leaves the registry at once; wait then hands back its output.
  bool ended(std::chrono::milliseconds limit);
  // Its piped standard input until wait closes it (nullptr when it was not piped).
  platform::PipeWriter* input() { return child_.stdin_pipe(); }
  // Its piped standard output, taken once (an empty reader when it was not piped). Read it to
  // its end, or close it, before the wait.
  platform::PipeReader take_output() { return child_.take_stdout(); }

 private:
  explicit RegisteredRun(platform::Child child) : child_(std::move(child)), registered_(child_.id()) {}
  platform::Child child_;
  RegisteredPid registered_;  // after the child: the entry goes before the child is reaped
};

// RegisteredRun::start, then wait.
SysResult<platform::Output> run_registered(const platform::Command& command, const std::atomic<bool>* stop = nullptr);

}  // namespace kestrel
