/*
 * Decompresses a movie and then parses its tags, stopping at the first step that is refused.
 */
#include "engine/movie/movie_open.h"

#include <fmt/format.h>

namespace kestrel {

AppError movie_refused(std::string_view wording, std::string_view reader_text) {
  return AppError::swf_parse(fmt::format("{}{}", wording, reader_text));
}

Result<swf::Movie> open_movie(std::span<const std::uint8_t> file, std::string_view wording,
                              const std::atomic<bool>* stop) {
  auto decompressed = swf::decompress(file, swf::kMaxDecompressedSize, stop);
  if (!decompressed) return std::unexpected(movie_refused(wording, decompressed.error()));
  auto movie = swf::movie_from(std::move(*decompressed), stop);
  if (!movie) {
    // The decompression wording selects the parse wording: kFailedToDecompress leads to
    // kFailedToParse, and any other wording, kDecompressionFailed included, to kParsingFailed.
    return std::unexpected(
        movie_refused(wording == kFailedToDecompress ? kFailedToParse : kParsingFailed, movie.error()));
  }
  return std::move(*movie);
}

}  // namespace kestrel
