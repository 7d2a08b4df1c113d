#pragma once
// Reading a whole file into memory, with the platform's error on failure.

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

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path);

// Why a file could not be read: the platform's error, or a file that is not a regular file
// (a FIFO, socket or device, which could block or never end).
struct FileReadError {
  std::error_code code;
  bool not_regular = false;
  std::string text() const;
};

// A whole regular file, read only after `accept_head` has seen its first `head_size` bytes (all
// of them when the file is shorter): a file whose head is refused is not read further, and the
// result is then an empty vector with `refused` set. Opening never blocks.
struct HeadCheckedBytes {
  std::vector<std::uint8_t> bytes;  // the head when refused, else the whole file
  bool refused = false;
};
std::expected<HeadCheckedBytes, FileReadError> read_regular_file_if(
    const std::filesystem::path& path, std::size_t head_size,
    const std::function<bool(std::span<const std::uint8_t>)>& accept_head);

// As read_regular_file_if, but `bytes_to_read` sees the head and the size the file system reports
// and answers how many bytes of the file to read in all (the head included), or none to refuse
// the file. The read stops there, so a file larger than what its reader can use is never taken
// into memory whole.
std::expected<HeadCheckedBytes, FileReadError> read_regular_file_prefix(
    const std::filesystem::path& path, std::size_t head_size,
    const std::function<std::optional<std::uint64_t>(std::span<const std::uint8_t> head, std::uint64_t file_size)>&
        bytes_to_read);

}  // namespace kestrel
