#pragma once
// The header probe: what a movie file is (version, stage size, frame rate, frame count,
// whether it carries sound) without rendering anything, and the movie-info record built
// from it.

#include "base/file_bytes.h"
#include "model/app_error.h"
#include "model/swf_info.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel {

struct SwfHeaderInfo {
  std::uint8_t version = 0;
  double frame_rate = 0.0;       // the header's 8.8 value / 256
  std::uint32_t width = 0;       // stage width in whole pixels
  std::uint32_t height = 0;      // stage height in whole pixels
  std::uint32_t num_frames = 0;  // the header's frame count, as stored
  bool has_audio = false;        // a top-level DefineSound, SoundStreamHead or SoundStreamHead2
  bool operator==(const SwfHeaderInfo&) const = default;
};

// The rate a movie whose header gives none (0, or not a finite number) is played at: its
// pictures are converted, and its sounds placed, at this many frames a second. The page's
// preview paces such a movie at the same rate, so that its pictures and sound stay together.
inline constexpr double kUnstatedFrameRate = 30.0;
inline double playing_frame_rate(double header_rate) {
  return header_rate > 0 && std::isfinite(header_rate) ? header_rate : kUnstatedFrameRate;
}

// Checks the signature, decompresses and parses the complete bytes of a movie file; every
// failure is an AppError::SwfParse.
Result<SwfHeaderInfo> parse_swf_header(std::span<const std::uint8_t> bytes);
// The same, given up (with the decompression's stop failure) once `stop` is set.
Result<SwfHeaderInfo> parse_swf_header(std::span<const std::uint8_t> bytes, const std::atomic<bool>* stop);
// The bytes of a movie file its reading can use. Only a regular file is opened (never waiting on
// a FIFO); its first 8 bytes go to `accept_head`, and a refused head is answered alone with
// `refused` set. Then no more than the declared movie needs is read (swf::file_bytes_needed); a
// body declared beyond the reader's limit is answered as `too_large`, the reader's own text,
// with nothing read past the head.
struct MovieFileBytes {
  std::vector<std::uint8_t> bytes;
  bool refused = false;
  std::optional<std::string> too_large;
};
std::expected<MovieFileBytes, FileReadError> read_movie_file(
    const std::filesystem::path& path, const std::function<bool(std::span<const std::uint8_t>)>& accept_head);

// What a run loads of a movie file: read_movie_file with any head accepted. A file that cannot
// be opened or read fails as AppError::Io; one that is no regular file as SwfParse "Failed to
// read file: not a regular file"; a body declared beyond the reader's limit as SwfParse "Failed to
// decompress SWF: {}", before it is read.
Result<std::vector<std::uint8_t>> read_movie_bytes(const std::filesystem::path& path);

// Reads what the movie needs of the file (read_movie_file), then parse_swf_header.
Result<SwfHeaderInfo> load_swf_file(const std::filesystem::path& path);
// The movie info of one file: `id` and `file_size` as given, the rest from header and path.
SwfInfo build_swf_info(const SwfHeaderInfo& header, std::string id, const std::filesystem::path& path,
                       std::uint64_t file_size);
// The whole probe of one file, with a fresh identifier and the size the file system reports.
Result<SwfInfo> probe_swf(const std::filesystem::path& path);

}  // namespace kestrel
