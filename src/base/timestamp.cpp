/*
 * Splits an instant into whole seconds and a remainder, prints the seconds as local calendar
 * fields, then adds the remainder and the UTC offset.
 */
#include "base/timestamp.h"

#include <fmt/format.h>

#include <ctime>

namespace kestrel {

std::string rfc3339_local(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down keeps nanos non-negative before 1970 too: -0.25 s becomes second -1 plus
  // 750000000 ns.
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto nanos = duration_cast<nanoseconds>(when - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  // The sign is printed apart so that both divisions work on a non-negative number: -12600 gives
  // "-03:30".
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  return out;
}

std::string rfc3339_now() { return rfc3339_local(std::chrono::system_clock::now()); }

}  // namespace kestrel
