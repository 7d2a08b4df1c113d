#pragma once
// The header probe: what a movie file is (version, stage size, frame rate, frame count,
// whether it carries sound) without rendering anything, and the movie-info record built
// from it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "model/app_error.h"
#include "model/swf_info.h"

namespace kestrel {

struct SwfHeaderInfo {
  std::uint8_t version = 0;
  double frame_rate = 0.0;     // the header's 8.8 value / 256
  std::uint32_t width = 0;     // stage width in whole pixels
  std::uint32_t height = 0;    // stage height in whole pixels
  std::uint32_t num_frames = 0;  // the header's frame count, as stored
  bool has_audio = false;      // a top-level DefineSound, SoundStreamHead or SoundStreamHead2
  bool operator==(const SwfHeaderInfo&) const = default;
};

// Whole pixels of a stage extent in twips: (max - min) / 20, remainder dropped; an extent
// whose max lies below its min gives 0.
std::uint32_t stage_pixels(std::int32_t min_twips, std::int32_t max_twips);
// Frames per second of the header's unsigned 8.8 frame-rate field.
double frame_rate_of(std::uint16_t fixed_8_8);

// Checks the signature, decompresses and parses the complete bytes of a movie file; every
// failure is an AppError::SwfParse.
Result<SwfHeaderInfo> parse_swf_header(std::span<const std::uint8_t> bytes);
// Reads the whole file, then parse_swf_header.
Result<SwfHeaderInfo> load_swf_file(const std::filesystem::path& path);
// The movie info of one file: `id` and `file_size` as given, the rest from header and path.
SwfInfo build_swf_info(const SwfHeaderInfo& header, std::string id, const std::filesystem::path& path,
                       std::uint64_t file_size);
// The whole probe of one file, with a fresh identifier and the size the file system reports.
Result<SwfInfo> probe_swf(const std::filesystem::path& path);

}  // namespace kestrel
