#pragma once
// The temporary copy of a movie that an FFmpeg child reads.
//
// FFmpeg's SWF reader understands uncompressed and zlib movies but not LZMA ones, so the copy is
// always written uncompressed: an FWS header with the true length, then the decompressed movie
// header and tags. Every movie the reader opens, ZWS included, thereby reaches FFmpeg.

#include "platform/temp_file.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrel {

struct MovieCopyError {
  std::string text;          // names what failed: the movie's decompression or the file's writing
  bool movie_fault = false;  // the movie could not be decompressed (else the file could not be written)
};

// Writes "<prefix><uuid>.swf" in the temporary folder (removed when the answer goes away). A
// set `stop` ends the decompression early, as a movie fault.
std::expected<platform::TempFile, MovieCopyError> write_uncompressed_movie_copy(
    std::span<const std::uint8_t> movie, std::string_view prefix, const std::atomic<bool>* stop = nullptr);

}  // namespace kestrel
