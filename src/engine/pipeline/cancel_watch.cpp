/*
 * Polls the run's cancel flag on a separate thread until a cancel or the destructor's stop request
 * ends the loop; exceptions, the callback's included, are logged there.
 */
#include "engine/pipeline/cancel_watch.h"

#include "base/exception_boundary.h"
#include "base/log.h"

#include <chrono>

namespace kestrel {

namespace {
constexpr auto kPollStep = std::chrono::milliseconds(50);
}

CancelWatch::CancelWatch(std::shared_ptr<RunControl> control, std::function<void()> on_cancel)
    : thread_([this, control = std::move(control), on_cancel = std::move(on_cancel)](std::stop_token stop) {
        at_boundary(
            [&] {
              std::unique_lock lock(mutex_);
              while (!stop.stop_requested()) {
                if (control->cancel_requested()) {
                  lock.unlock();
                  on_cancel();
                  return;
                }
                // The predicate never holds, so only the timeout or a stop request ends the wait;
                // a stop need not sit out the 50 ms.
                wake_.wait_for(lock, stop, kPollStep, [] { return false; });
              }
            },
            [](const CaughtException& thrown) {
              log::error(log::targets::kPipeline, "[Video Pipeline] Cancel watch failed: {}", thrown.what);
            });
      }) {}

CancelWatch::~CancelWatch() {
  thread_.request_stop();
  // Waits for a callback already running, so whatever `on_cancel` captures must outlive this
  // object.
  thread_.join();
}

}  // namespace kestrel
