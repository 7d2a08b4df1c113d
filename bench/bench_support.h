#pragma once
// Timing and memory helpers shared by the benchmark programs.

#include <sys/resource.h>

#include <chrono>

namespace kestrel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs pass() until `budget` seconds have gone by (at least once); returns the seconds taken.
template <class Pass>
double repeat_for(double budget, Pass&& pass) {
  const auto t0 = Clock::now();
  do {
    pass();
  } while (seconds_since(t0) < budget);
  return seconds_since(t0);
}

// The process's peak resident memory so far.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace kestrel::bench
