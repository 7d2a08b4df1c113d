#pragma once
// Reading a whole file into memory, with the platform's error on failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

}  // namespace kestrel
