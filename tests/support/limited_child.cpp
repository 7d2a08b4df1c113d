/*
 * Forks a child that restricts itself, runs the test's body and reports lines through a pipe,
 * while the parent collects the text, exit status and peak memory. Both public runners share
 * run_in_child and differ only in the preparation step. If the pipe or fork fails, the outcome
 * keeps its defaults, exit code -1 and signal 0.
 */
#include "support/limited_child.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace kestrel::test {

// The first number in statm is the total program size in pages; if it can't be read the result is
// 0.
std::uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

namespace {

// Forks; the child runs `prepare` (exiting with its code when that is not 0), then `body`.
ChildOutcome run_in_child(const std::function<int()>& prepare, const ChildBody& body) {
  ChildOutcome outcome;
  int fds[2];
  if (pipe(fds) != 0) return outcome;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // _exit skips the exit handlers and stream buffers inherited from the parent.
    if (const int code = prepare(); code != 0) _exit(code);
    const auto send = [fd = fds[1]](const std::string& line) {
      const std::string text = line + "\n";
      [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
    };
    const int code = body(send);
    close(fds[1]);
    _exit(code);
  }
  // While the parent held a write end open, its read would never see end of file.
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    return outcome;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      // Reading to the end before waiting keeps a child with much to report from blocking on a
      // full pipe.
      outcome.message.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.peak_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace

ChildOutcome run_in_limited_child(std::uint64_t limit_bytes, const ChildBody& body) {
  return run_in_child(
      [limit_bytes] {
        const rlimit limit{limit_bytes, limit_bytes};
        return setrlimit(RLIMIT_AS, &limit) == 0 ? 0 : 100;
      },
      body);
}

ChildOutcome run_in_unprivileged_child(const std::filesystem::path& dir, const ChildBody& body) {
  return run_in_child(
      [&dir] {
        if (chdir(dir.c_str()) != 0) return 101;
        if (geteuid() != 0) return 0;
        const uid_t nobody = 65534;
        // The user id goes last, because changing groups needs the root rights it gives up.
        const bool dropped = setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
                             setresuid(nobody, nobody, nobody) == 0;
        return dropped ? 0 : 102;
      },
      body);
}

}  // namespace kestrel::test
