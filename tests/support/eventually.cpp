/*
 * Polls a condition on the calling thread, sleeping between tries, until it holds or the time is
 * up.
 */
#include "support/eventually.h"

#include <thread>

namespace kestrel::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock, so even a limit of zero gives it one try.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace kestrel::test
