#pragma once
// Runs a piece of a test in a child process under an address-space limit, so that a load that
// asks for too much memory meets a failing allocation (or the kernel's refusal) there and not in
// the test program. ASan builds reserve terabytes of address space up front, so they cannot run
// under such a limit: the tests that need one skip in the sanitizer build.

#include <cstdint>
#include <functional>
#include <string>

namespace kestrel::test {

struct ChildOutcome {
  int exit_code = -1;      // the child's exit status, or -1 when a signal ended it
  int signal = 0;          // the signal that ended it, 0 when it exited
  long peak_rss_kib = 0;   // the child's peak resident memory
  std::string message;     // what the child wrote to its report pipe
};

// Forks; the child limits its address space to `limit_bytes`, runs `body` with a function that
// sends a line to the parent, and exits with body's result.
ChildOutcome run_in_limited_child(std::uint64_t limit_bytes,
                                  const std::function<int(const std::function<void(const std::string&)>&)>& body);

// The address space this process uses now.
std::uint64_t address_space_in_use();

// Whether an address-space limit can apply to this build (false under AddressSanitizer).
constexpr bool address_space_limits_work() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

}  // namespace kestrel::test
