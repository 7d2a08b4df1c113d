#pragma once
// The one reader of files that come from outside the program (movies, watermark pictures and
// fonts, the settings file, user-dirs.dirs, ...). It takes regular files only: the file is opened
// without waiting (a FIFO never blocks the open) and checked after the open, on what was opened,
// so a link to a device or a FIFO is refused as surely as the device itself. Every read is
// bounded by a size fit for the file's kind, so /dev/zero or a huge file is never read whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace kestrel {

// Why a file could not be read.
struct FileReadError {
  enum class Reason {
    System,      // the platform's error in `code`
    NotRegular,  // a FIFO, socket or device, which could block or never end, or a folder (`code` EISDIR)
    TooLarge,    // more than `limit` bytes: `size` is what the file system reports, or at least limit + 1
  };
  Reason reason = Reason::System;
  std::error_code code;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;

  static FileReadError system(std::error_code code) { return {Reason::System, code}; }
  // "No such file or directory (os error 2)", "not a regular file", or "file too large: 3221225472
  // bytes, at most 1073741824 bytes allowed".
  std::string text() const;
};

// A whole regular file of at most `max_bytes` bytes; a larger one is refused (TooLarge) before
// anything past `max_bytes` is read, also when it grows while it is read.
std::expected<std::vector<std::uint8_t>, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                                          std::uint64_t max_bytes);

// A regular file read only as far as it is useful: `bytes_to_read` sees the file's first
// `head_size` bytes (all of them when it is shorter) and the size the file system reports, and
// answers how many bytes of the file to read in all (the head included), or none to stop at the
// head. The read stops there, so a file larger than what its reader can use is never taken into
// memory whole.
struct HeadCheckedBytes {
  std::vector<std::uint8_t> bytes;  // the head when refused, else the bytes read
  bool refused = false;
};
std::expected<HeadCheckedBytes, FileReadError> read_regular_file_prefix(
    const std::filesystem::path& path, std::size_t head_size,
    const std::function<std::optional<std::uint64_t>(std::span<const std::uint8_t> head, std::uint64_t file_size)>&
        bytes_to_read);

// A whole regular file without a size limit, with the platform's error: for developer tools and
// tests that read their own fixtures. What the program reads goes through read_regular_file.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path);

}  // namespace kestrel
