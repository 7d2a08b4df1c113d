#pragma once
// The end of the program as long transfers see it: a stop signal that they poll (an HTTP
// transfer aborts at its next progress callback), and a gate that keeps anything from being
// started (an installer) once the close has begun.

#include <mutex>
#include <stop_token>
#include <utility>

namespace kestrel {

class CloseSignal {
 public:
  std::stop_token token() const { return source_.get_token(); }
  bool closed() const { return source_.stop_requested(); }

  // Begins the close; later calls do nothing. Waits for a start already inside
  // run_unless_closed(), so that once this returns nothing more is started.
  void close() {
    std::lock_guard lock(mutex_);
    source_.request_stop();
  }

  // Runs `start` unless the close has begun, holding the close off meanwhile (keep `start`
  // short: a process spawn). Answers whether it ran.
  template <class F>
  bool run_unless_closed(F&& start) {
    std::lock_guard lock(mutex_);
    if (source_.stop_requested()) return false;
    std::forward<F>(start)();
    return true;
  }

 private:
  std::mutex mutex_;  // held by close() and across a guarded start
  std::stop_source source_;
};

}  // namespace kestrel
