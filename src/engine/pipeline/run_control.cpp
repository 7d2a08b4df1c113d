#include "engine/pipeline/run_control.h"

#include <chrono>
#include <thread>

namespace kestrel {

bool wait_out_pause(RunControl& control) {
  for (;;) {
    if (control.cancel_requested()) {
      control.set_state(RunState::Cancelled);
      return false;
    }
    if (!control.pause_requested()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::uint32_t progress_percent(std::uint32_t done, std::uint32_t total) {
  if (total == 0) return 0;
  if (done >= total) return 99;
  return static_cast<std::uint32_t>(std::uint64_t{done} * 99 / total);
}

void ProgressReporter::report(std::uint32_t done, std::uint32_t total) const {
  if (!jobs) return;
  auto list = jobs->lock();
  for (auto& entry : *list) {
    if (entry.job.id != job_id) continue;
    if (is_active(entry.job.status) && entry.run_generation == generation) {
      entry.job.current_frame = done;
      entry.job.progress = progress_percent(done, total);
    }
    return;
  }
}

}  // namespace kestrel
