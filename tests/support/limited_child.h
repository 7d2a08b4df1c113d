#pragma once
// Runs a piece of a test in a child process under an address-space limit, so that a load that
// asks for too much memory meets a failing allocation (or the kernel's refusal) there and not in
// the test program. ASan builds reserve terabytes of address space up front, so they cannot run
// under such a limit: the tests that need one skip in the sanitizer build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrel::test {

struct ChildOutcome {
  int exit_code = -1;     // the child's exit status, or -1 when a signal ended it
  int signal = 0;         // the signal that ended it, 0 when it exited
  long peak_rss_kib = 0;  // the child's peak resident memory
  std::string message;    // what the child wrote to its report pipe
};

// A child's work: given a function that sends a line to the parent, answers the exit code.
using ChildBody = std::function<int(const std::function<void(const std::string&)>&)>;

// Forks; the child limits its address space to `limit_bytes`, runs `body` with a function that
// sends a line to the parent, and exits with body's result.
ChildOutcome run_in_limited_child(std::uint64_t limit_bytes, const ChildBody& body);

// Forks; the child enters `dir` and, when it runs as root (whom file modes do not stop), gives
// up root for the "nobody" user, so that it meets file modes as an ordinary user does; then as
// run_in_limited_child. Entering `dir` first means the folders above it need not be open to that
// user. Exit code 101: `dir` could not be entered; 102: root could not be given up.
ChildOutcome run_in_unprivileged_child(const std::filesystem::path& dir, const ChildBody& body);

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
