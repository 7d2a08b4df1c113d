#pragma once
// The control block of one conversion run and the sink a run reports its progress into.

#include <atomic>
#include <cstdint>

namespace kestrel {

enum class RunState : std::uint8_t { NotStarted = 0, Running = 1, Paused = 2, Cancelled = 3, Completed = 4 };

// Shared by the job manager and the run's threads and read or written without any lock. The
// requests (`cancel`, `pause`) are written only by the job manager and the commands; the run
// writes `state`, `progress` and `current_frame`. Every write is a sequentially consistent
// exchange, so a request reaches the run's threads at once. A new block is made for every start.
struct RunControl {
  std::atomic<std::uint8_t> state{0};           // a RunState
  std::atomic<std::uint32_t> progress{0};       // percent, 0 to 100
  std::atomic<std::uint32_t> current_frame{0};  // index of the last frame handed on
  std::atomic<bool> cancel{false};
  std::atomic<bool> pause{false};

  RunState run_state() const { return static_cast<RunState>(state.load()); }
  void set_state(RunState s) { state.exchange(static_cast<std::uint8_t>(s)); }
  bool cancel_requested() const { return cancel.load(); }
  bool pause_requested() const { return pause.load(); }
  // Asks the run to stop, and releases it from a pause so that it sees the request.
  void request_cancel() {
    cancel.exchange(true);
    pause.exchange(false);
  }
};

// Holds the calling thread while the run is paused, looking every 100 ms. Cancel is looked at
// before pause on every round, because a cancel also clears pause: a thread that looked at pause
// first would take a cancel for a resume and do one more step. False when a cancel is seen
// (state := Cancelled), true once the run may go on.
bool wait_out_pause(RunControl& control);

// Percent done for a progress display that is never shown complete while work remains: 0 of
// nothing, 99 once `done` reaches `total`, otherwise done ÷ total × 99 rounded down.
std::uint32_t progress_percent(std::uint32_t done, std::uint32_t total);

// Where a conversion run reports how far it has got: `done` of `total` steps (frames, or the
// stages of a still image). Called by the run as it goes.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(std::uint32_t done, std::uint32_t total) const = 0;
};

// A sink that drops every report (benchmarks, tests of the run alone).
class NoProgress final : public ProgressSink {
 public:
  void report(std::uint32_t, std::uint32_t) const override {}
};

}  // namespace kestrel
