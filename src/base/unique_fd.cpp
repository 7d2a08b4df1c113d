/*
 * Closes descriptors and writes whole buffers, turning failed calls into system error codes.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace kestrel {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  // release() empties the owner before the result is known, so the destructor cannot close the
  // same number again.
  if (::close(release()) != 0) return {errno, std::system_category()};
  return {};
}

std::error_code write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // After a partial write only the unwritten tail is tried again.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kestrel
