#pragma once
// CancelWatch: a small thread that looks at a run's cancel request every 50 ms and, the first
// time it is set, calls `on_cancel` once (the video road kills its own encoder with it, so a
// write blocked on a stalled FFmpeg returns). Stopped and joined when it goes away.

#include "engine/pipeline/run_control.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrel {

class CancelWatch {
 public:
  CancelWatch(std::shared_ptr<RunControl> control, std::function<void()> on_cancel);
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch();

 private:
  std::mutex mutex_;  // only for the stop-aware wait; guards nothing else
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: it starts after, and is joined before, the members above go
};

}  // namespace kestrel
