// The small pieces of the process layer: pipe ends, exit statuses, pidfd handles, SIGPIPE.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares the pidfd functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <mutex>

#include "platform/process.h"

namespace kestrel::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::optional<int> ExitStatus::code() const {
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
    if (const char* name = sigabbrev_np(*s)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(status_);
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SysResult<void> PipeWriter::write_all(std::span<const std::byte> bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A pipe never accepts 0 bytes of a non-empty write; treat it as a failed device.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void PipeWriter::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SysResult<std::size_t> PipeReader::read(std::span<std::byte> buffer) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

SysResult<std::string> PipeReader::read_to_end() {
  std::string all;
  std::byte chunk[65536];
  for (;;) {
    auto n = read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return all;
    all.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

void PipeReader::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

SysResult<ProcessHandle> ProcessHandle::open(std::uint32_t pid) {
  int fd = pidfd_open(static_cast<pid_t>(pid), 0);  // always close-on-exec
  if (fd < 0) return std::unexpected(last_error());
  return ProcessHandle(fd);
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

SysResult<void> ProcessHandle::kill() const {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (pidfd_send_signal(fd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
  return std::unexpected(last_error());
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace kestrel::platform
