#include "base/file_bytes.h"

#include "base/os_error.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kestrel {

namespace {

// Appends everything from the current position to the end of the file, until `bytes` holds
// `limit` bytes.
std::expected<void, std::error_code> read_to_end(int fd, std::vector<std::uint8_t>& bytes, std::uint64_t limit) {
  std::uint8_t chunk[65536];
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - bytes.size()));
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return {};
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return {};
}

}  // namespace

std::string FileReadError::text() const {
  switch (reason) {
    case Reason::NotRegular: return "not a regular file";
    case Reason::TooLarge: return fmt::format("file too large: {} bytes, at most {} bytes allowed", size, limit);
    case Reason::System: break;
  }
  return os_error_text(code);
}

std::expected<HeadCheckedBytes, FileReadError> read_regular_file_prefix(
    const std::filesystem::path& path, std::size_t head_size,
    const std::function<std::optional<std::uint64_t>(std::span<const std::uint8_t>, std::uint64_t)>& bytes_to_read) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer. Links are followed; what they lead to
  // is judged by fstat on the opened file, so nothing can be swapped in between test and read.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::unexpected(FileReadError::system(last_os_error()));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(FileReadError::system(last_os_error()));
  if (!S_ISREG(st.st_mode)) {
    const std::error_code code =
        S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory) : std::error_code{};
    return std::unexpected(FileReadError{FileReadError::Reason::NotRegular, code});
  }
  HeadCheckedBytes out;
  out.bytes.resize(head_size);
  std::size_t have = 0;
  while (have < head_size) {
    ssize_t n = ::read(file.get(), out.bytes.data() + have, head_size - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError::system(last_os_error()));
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
  if (auto done = read_to_end(file.get(), out.bytes, *limit); !done)
    return std::unexpected(FileReadError::system(done.error()));
  return out;
}

std::expected<std::vector<std::uint8_t>, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                                          std::uint64_t max_bytes) {
  std::uint64_t reported = 0;
  auto read = read_regular_file_prefix(path, 0, [&](std::span<const std::uint8_t>, std::uint64_t size) {
    reported = size;
    // One byte past the limit shows a file that grew beyond it while it was read.
    return size > max_bytes ? std::nullopt : std::optional(max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1);
  });
  if (!read) return std::unexpected(read.error());
  if (read->refused || read->bytes.size() > max_bytes) {
    const std::uint64_t size = read->refused ? reported : std::uint64_t{read->bytes.size()};
    return std::unexpected(FileReadError{FileReadError::Reason::TooLarge, {}, size, max_bytes});
  }
  return std::move(read->bytes);
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, UINT64_MAX);
  if (bytes) return std::move(*bytes);
  if (bytes.error().code) return std::unexpected(bytes.error().code);
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

}  // namespace kestrel
