/*
 * Keeps a process-wide, lock-guarded list of running FFmpeg children and kills them on request. A
 * run spawns its child, enters it under the calling thread's group, and leaves the list once the
 * child is seen to have ended or the wait returns. The kill functions first move the matching
 * entries out under the lock and signal them afterwards, so a later unregister of the same id
 * simply finds nothing.
 */
#include "engine/media/process_registry.h"

#include "base/guarded.h"
#include "base/log.h"
#include "platform/process.h"

#include <optional>
#include <utility>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kProcessRegistry;

// Each thread has its own copy, starting as Jobs, so a scope opened on one thread does not affect
// registrations made on another.
thread_local ProcessGroup current_group = ProcessGroup::Jobs;

struct Entry {
  std::uint32_t pid;
  ProcessGroup group;
  std::optional<platform::ProcessHandle> handle;  // absent when the pidfd could not be opened
};

Guarded<std::vector<Entry>>& registry() {
  static Guarded<std::vector<Entry>> entries;
  return entries;
}

// Takes the entries that `take` accepts out of the registry, in registration order. Their
// pidfds close when the caller drops them, after the lock is released.
template <class Take>
std::vector<Entry> take_entries(Take take) {
  std::vector<Entry> taken;
  auto list = registry().lock();
  // `keep` marks the next slot for a surviving entry: taking A from [A, B, C] moves B to slot 0
  // and C to slot 1, and the erase drops slot 2.
  auto keep = list->begin();
  for (auto& e : *list) {
    if (take(e)) {
      taken.push_back(std::move(e));
    } else {
      *keep++ = std::move(e);
    }
  }
  list->erase(keep, list->end());
  return taken;
}

// Sends SIGKILL to each of them, in order.
void kill_entries(const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    log::info(kTarget, "[ProcessRegistry] Killing FFmpeg PID: {}", e.pid);
    // Without a pidfd the id may already belong to another process; it is left alone.
    if (e.handle) (void)e.handle->kill();
  }
}

}  // namespace

ProcessGroupScope::ProcessGroupScope(ProcessGroup group) : previous_(std::exchange(current_group, group)) {}

ProcessGroupScope::~ProcessGroupScope() { current_group = previous_; }

void register_ffmpeg_pid(std::uint32_t pid) {
  Entry entry{pid, current_group, std::nullopt};
  // Opened before the lock is taken. If this fails the entry is still listed, but a kill will skip
  // it.
  if (auto handle = platform::ProcessHandle::open(pid)) entry.handle = std::move(*handle);
  auto list = registry().lock();
  list->push_back(std::move(entry));
  log::info(kTarget, "[ProcessRegistry] Registered FFmpeg PID: {}", pid);
}

void unregister_ffmpeg_pid(std::uint32_t pid) {
  // An id entered twice loses both entries here.
  const std::vector<Entry> removed = take_entries([pid](const Entry& e) { return e.pid == pid; });
  log::info(kTarget, "[ProcessRegistry] Unregistered FFmpeg PID: {}", pid);
}

void kill_all_ffmpeg() {
  kill_entries(take_entries([](const Entry&) { return true; }));
}

void kill_job_ffmpeg() {
  kill_entries(take_entries([](const Entry& e) { return e.group == ProcessGroup::Jobs; }));
}

SysResult<RegisteredRun> RegisteredRun::start(const platform::Command& command) {
  auto child = platform::spawn(command);
  if (!child) return std::unexpected(child.error());
  return RegisteredRun(std::move(*child));
}

bool RegisteredRun::ended(std::chrono::milliseconds limit) {
  auto status = child_.wait_for(limit);
  // Only a successful wait with no status means still running.
  if (status && !*status) return false;
  registered_.release();
  return true;
}

SysResult<platform::Output> RegisteredRun::wait(const std::atomic<bool>* stop) {
  auto output = child_.wait_with_output(std::nullopt, stop);
  // The entry stays through the wait so that a kill from another thread can end it; after ended()
  // has released it, this does nothing.
  registered_.release();
  return output;
}

SysResult<platform::Output> run_registered(const platform::Command& command, const std::atomic<bool>* stop) {
  auto run = RegisteredRun::start(command);
  if (!run) return std::unexpected(run.error());
  return run->wait(stop);
}

std::vector<std::uint32_t> registered_ffmpeg_pids() {
  std::vector<std::uint32_t> pids;
  auto list = registry().lock();
  for (const auto& e : *list) pids.push_back(e.pid);
  return pids;
}

}  // namespace kestrel
