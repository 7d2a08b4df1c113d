/*
 * Holds a paused run until it resumes or is cancelled, and scales step counts to a percentage.
 */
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
  // Multiplied in 64 bits: 50,000,000 × 99 would already overflow 32.
  return static_cast<std::uint32_t>(std::uint64_t{done} * 99 / total);
}

}  // namespace kestrel
