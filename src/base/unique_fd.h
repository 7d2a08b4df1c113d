#pragma once
// UniqueFd: single owner of a POSIX file descriptor, closed exactly once; and the one loop that
// writes a whole buffer to a descriptor.

#include <cstddef>
#include <span>
#include <system_error>
#include <utility>

namespace kestrel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`. close() is not retried on EINTR: on Linux
  // the descriptor is gone either way, and a retry could close one another thread just opened.
  void reset(int fd = -1);
  // Closes the descriptor and answers close()'s failure (a write-back error on some file
  // systems); the descriptor is released either way. Nothing to close is no failure.
  std::error_code close();

 private:
  int fd_ = -1;
};

// Writes every byte, repeating partial and interrupted writes. A write that accepts 0 bytes of a
// non-empty buffer counts as an I/O error; EPIPE once a pipe's reader is gone.
std::error_code write_all(int fd, std::span<const std::byte> bytes);

}  // namespace kestrel
