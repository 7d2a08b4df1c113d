#include "engine/media/process_registry.h"

#include <optional>

#include "base/guarded.h"
#include "base/log.h"
#include "platform/process.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel_lib::engine::process_registry";

struct Entry {
  std::uint32_t pid;
  std::optional<platform::ProcessHandle> handle;  // absent when the pidfd could not be opened
};

Guarded<std::vector<Entry>>& registry() {
  static Guarded<std::vector<Entry>> entries;
  return entries;
}

}  // namespace

void register_ffmpeg_pid(std::uint32_t pid) {
  Entry entry{pid, std::nullopt};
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

void kill_all_ffmpeg() {
  std::vector<Entry> copied;
  {
    auto list = registry().lock();
    copied.swap(*list);
  }
  for (const auto& e : copied) {
    log::info(kTarget, "[ProcessRegistry] Killing FFmpeg PID: {}", e.pid);
    // Without a pidfd the id may already belong to another process; it is left alone.
    if (e.handle) (void)e.handle->kill();
  }
}

platform::SysResult<platform::Output> run_registered(const platform::Command& command,
                                                     const std::atomic<bool>* stop) {
  auto child = platform::spawn(command);
  if (!child) return std::unexpected(child.error());
  RegisteredPid registered(child->id());
  auto output = child->wait_with_output(std::nullopt, stop);
  registered.release();
  return output;
}

std::vector<std::uint32_t> registered_ffmpeg_pids() {
  std::vector<std::uint32_t> pids;
  auto list = registry().lock();
  for (const auto& e : *list) pids.push_back(e.pid);
  return pids;
}

}  // namespace kestrel
