#include "platform/child_reaper.h"

#include <chrono>

namespace kestrel::platform {

ChildReaper::~ChildReaper() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    wake_.notify_all();
    thread.join();
  }
  // The Child destructors kill and reap what is still running.
}

void ChildReaper::adopt(Child child) {
  std::lock_guard lock(mutex_);
  children_.push_back(std::move(child));
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  wake_.notify_all();
}

std::size_t ChildReaper::pending() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

void ChildReaper::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // try_wait never blocks, so holding the lock across it keeps adopt() waiting only briefly.
    std::erase_if(children_, [](Child& child) {
      auto ended = child.try_wait();
      return !ended || ended->has_value();
    });
    if (children_.empty()) {
      wake_.wait(lock, stop, [&] { return !children_.empty(); });
    } else {
      // A launcher usually ends within a fraction of a second; a short poll keeps zombies brief.
      wake_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }
  }
}

}  // namespace kestrel::platform
