#include "base/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/os_error.h"

namespace kestrel {

namespace {
std::error_code last_error() { return {errno, std::system_category()}; }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
// Appends everything from the current position to the end of the file, until `bytes` holds
// `limit` bytes.
std::expected<void, std::error_code> read_to_end(int fd, std::vector<std::uint8_t>& bytes,
                                                 std::uint64_t limit = UINT64_MAX) {
  std::uint8_t chunk[65536];
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - bytes.size()));
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return {};
}

}  // namespace

std::string FileReadError::text() const { return not_regular ? "not a regular file" : os_error_text(code); }

std::expected<HeadCheckedBytes, FileReadError> read_regular_file_if(
    const std::filesystem::path& path, std::size_t head_size,
    const std::function<bool(std::span<const std::uint8_t>)>& accept_head) {
  return read_regular_file_prefix(path, head_size,
                                  [&](std::span<const std::uint8_t> head, std::uint64_t) -> std::optional<std::uint64_t> {
                                    if (!accept_head(head)) return std::nullopt;
                                    return UINT64_MAX;
                                  });
}

std::expected<HeadCheckedBytes, FileReadError> read_regular_file_prefix(
    const std::filesystem::path& path, std::size_t head_size,
    const std::function<std::optional<std::uint64_t>(std::span<const std::uint8_t>, std::uint64_t)>& bytes_to_read) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(FileReadError{last_error()});
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(FileReadError{last_error()});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{{}, true});
  HeadCheckedBytes out;
  out.bytes.resize(head_size);
  std::size_t have = 0;
  while (have < head_size) {
    ssize_t n = ::read(file.fd, out.bytes.data() + have, head_size - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError{last_error()});
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.bytes.resize(have);
  const std::uint64_t reported = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::optional<std::uint64_t> limit = bytes_to_read(out.bytes, reported);
  if (!limit) {
    out.refused = true;
    return out;
  }
  // The reported size is only a hint (the file may change while it is read).
  if (reported > have) out.bytes.reserve(static_cast<std::size_t>(std::min(reported, *limit)));
  if (out.bytes.size() > *limit) out.bytes.resize(static_cast<std::size_t>(*limit));
  if (auto done = read_to_end(file.fd, out.bytes, *limit); !done) return std::unexpected(FileReadError{done.error()});
  return out;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  std::vector<std::uint8_t> bytes;
  // The reported size is only a hint (the file may change while it is read); the loop reads to
  // the end whatever it is.
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  if (auto done = read_to_end(file.fd, bytes); !done) return std::unexpected(done.error());
  return bytes;
}

}  // namespace kestrel
