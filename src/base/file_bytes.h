#pragma once
// Reading a whole file into memory, with the platform's error on failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kestrel {

std::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(const std::filesystem::path& path);

}  // namespace kestrel
