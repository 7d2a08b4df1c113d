#pragma once
// RFC 3339 timestamps in local time, as job records carry them.

#include <chrono>
#include <string>

namespace kestrel {

// "2026-12-16T10:20:30+01:00": local date and time with its UTC offset (never "Z"). A fraction of
// the second appears only when it is not zero: 3 digits for whole milliseconds, 6 for whole
// microseconds, else 9.
std::string rfc3339_local(std::chrono::system_clock::time_point when);

// The current time in that form.
std::string rfc3339_now();

}  // namespace kestrel
