// The small pieces of the process layer: pipe ends, exit statuses, pidfd handles, SIGPIPE.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares the pidfd functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/os_error.h"
#include "platform/process.h"

#include <cerrno>
#include <mutex>

namespace kestrel::platform {

std::optional<int> ExitStatus::code() const {
  // The exit code is defined only for a normal exit, so the check must come first. It is the low
  // eight bits of what the child passed: a status word of 0x0100 gives 1, and exit(256) reads as
  // 0.
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(status_)) return WTERMSIG(status_);
  return std::nullopt;
}

std::string ExitStatus::display() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    std::string text = "signal: " + std::to_string(*s);
    // The abbreviation comes without its prefix ("KILL" for 9) and is null for a signal that has
    // none, which leaves the number alone.
    if (const char* name = sigabbrev_np(*s)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }
  // Reached by a status word for a stopped or continued child, which neither exited nor was
  // killed.
  return "unrecognised wait status: " + std::to_string(status_);
}

SysResult<std::size_t> PipeWriter::unread_bytes() const {
  int unread = 0;
  if (::ioctl(fd_.get(), FIONREAD, &unread) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return static_cast<std::size_t>(unread);
}

SysResult<void> PipeWriter::write_all(std::span<const std::byte> bytes) {
  if (!fd_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // The qualification is needed: a bare write_all would find only the member overloads.
  if (auto ec = kestrel::write_all(fd_.get(), bytes)) return std::unexpected(ec);
  return {};
}

SysResult<std::size_t> PipeReader::read(std::span<std::byte> buffer, const std::atomic<bool>* stop) {
  if (!fd_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // The flag is tested before each wait, so one already set cancels even when data is ready. A
  // timeout or an interrupted poll goes round again; without a flag the read below does the
  // blocking.
  while (stop != nullptr) {
    if (stop->load()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc > 0) break;  // data, the end of the stream, or an error the read below reports
    if (rc < 0 && errno != EINTR) return std::unexpected(last_os_error());
  }
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    // An empty buffer also yields 0, which a caller cannot tell from the end of the stream.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

SysResult<std::string> PipeReader::read_to_end() {
  std::string all;
  std::byte chunk[65536];
  for (;;) {
    auto n = read(chunk);
    // An error drops the bytes gathered so far.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return all;
    all.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

SysResult<ProcessHandle> ProcessHandle::open(std::uint32_t pid) {
  int fd = pidfd_open(static_cast<pid_t>(pid), 0);  // always close-on-exec
  if (fd < 0) return std::unexpected(last_os_error());
  return ProcessHandle(UniqueFd(fd));
}

SysResult<void> ProcessHandle::kill() const {
  if (!fd_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // errno is looked at only when the send failed; ESRCH then means the process is already gone.
  if (pidfd_send_signal(fd_.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
  return std::unexpected(last_os_error());
}

void ignore_sigpipe() {
  static std::once_flag once;
  // Concurrent first callers wait here until the signal is ignored.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace kestrel::platform
