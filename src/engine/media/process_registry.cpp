#include "engine/media/process_registry.h"

#include <optional>
#include <utility>

#include "base/guarded.h"
#include "base/log.h"
#include "platform/process.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel_lib::engine::process_registry";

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

}  // namespace

ProcessGroupScope::ProcessGroupScope(ProcessGroup group) : previous_(std::exchange(current_group, group)) {}

ProcessGroupScope::~ProcessGroupScope() { current_group = previous_; }

void register_ffmpeg_pid(std::uint32_t pid) {
  Entry entry{pid, current_group, std::nullopt};
  if (auto handle = platform::ProcessHandle::open(pid)) entry.handle = std::move(*handle);
  auto list = registry().lock();
  list->push_back(std::move(entry));
  log::info(kTarget, "[ProcessRegistry] Registered FFmpeg PID: {}", pid);
}

void unregister_ffmpeg_pid(std::uint32_t pid) {
  std::vector<Entry> removed;  // their pidfds close after the lock is released
  {
    auto list = registry().lock();
    auto keep = list->begin();
    for (auto& e : *list) {
      if (e.pid == pid) {
        removed.push_back(std::move(e));
      } else {
        *keep++ = std::move(e);
      }
    }
    list->erase(keep, list->end());
    log::info(kTarget, "[ProcessRegistry] Unregistered FFmpeg PID: {}", pid);
  }
}

// Takes the entries that `take` accepts out of the registry and kills them, in registration order.
template <class Take>
void kill_entries(Take take) {
  std::vector<Entry> copied;
  {
    auto list = registry().lock();
    auto keep = list->begin();
    for (auto& e : *list) {
      if (take(e)) {
        copied.push_back(std::move(e));
      } else {
        *keep++ = std::move(e);
      }
    }
    list->erase(keep, list->end());
  }
  for (const auto& e : copied) {
    log::info(kTarget, "[ProcessRegistry] Killing FFmpeg PID: {}", e.pid);
    // Without a pidfd the id may already belong to another process; it is left alone.
    if (e.handle) (void)e.handle->kill();
  }
}

void kill_all_ffmpeg() {
  kill_entries([](const Entry&) { return true; });
}

void kill_job_ffmpeg() {
  kill_entries([](const Entry& e) { return e.group == ProcessGroup::Jobs; });
}

std::vector<std::uint32_t> registered_ffmpeg_pids() {
  std::vector<std::uint32_t> pids;
  auto list = registry().lock();
  for (const auto& e : *list) pids.push_back(e.pid);
  return pids;
}

}  // namespace kestrel
