#pragma once
// The movie info of one probed file: its header facts and where it came from.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrel {

struct SwfInfo {
  std::string id;                   // fresh version 4 UUID of this probe, lower-case hyphenated
  std::filesystem::path file_path;  // exactly as the caller gave it
  std::string file_name;            // last component of file_path as text (lossy)
  std::uint64_t file_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0.0;
  std::uint32_t total_frames = 0;
  std::uint8_t version = 0;
  bool has_audio = false;
  double duration_secs = 0.0;  // total_frames / fps when fps > 0, else 0
  bool operator==(const SwfInfo&) const = default;
};

}  // namespace kestrel
