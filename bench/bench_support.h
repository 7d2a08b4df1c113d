#pragma once
// Timing and memory helpers shared by the benchmark programs.

#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kestrel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs pass() until `budget` seconds have gone by (at least once); returns the seconds taken.
template <class Pass>
double repeat_for(double budget, Pass&& pass) {
  const auto t0 = Clock::now();
  do {
    pass();
  } while (seconds_since(t0) < budget);
  return seconds_since(t0);
}

// A whole decimal number of 32 bits, nothing before or after it.
inline std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "WxH", each side from 1 to max_side.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size(std::string_view text,
                                                                         std::uint32_t max_side) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = parse_u32(text.substr(0, x));
  const auto h = parse_u32(text.substr(x + 1));
  if (!w || !h || *w == 0 || *h == 0 || *w > max_side || *h > max_side) return std::nullopt;
  return std::pair{*w, *h};
}

// The peak resident memory a usage record holds (the kernel counts it in KiB), such as the one
// wait4 fills in for a finished child.
inline long peak_rss_kib(const rusage& usage) { return usage.ru_maxrss; }

// The process's peak resident memory so far.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return peak_rss_kib(usage);
}

// User and system time of the whole process so far.
inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

}  // namespace kestrel::bench
