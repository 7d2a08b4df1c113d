/*
 * Decompresses the whole movie in memory, up to swf::kMaxDecompressedSize, and only then writes
 * the temporary file, so a movie that fails to decompress leaves no file behind.
 */
#include "engine/media/movie_copy.h"

#include "base/os_error.h"
#include "swf/swf.h"

namespace kestrel {

std::expected<platform::TempFile, MovieCopyError> write_uncompressed_movie_copy(std::span<const std::uint8_t> movie,
                                                                                std::string_view prefix,
                                                                                const std::atomic<bool>* stop) {
  auto fws = swf::uncompressed_file(movie, swf::kMaxDecompressedSize, stop);
  if (!fws) return std::unexpected(MovieCopyError{"cannot decompress the movie: " + fws.error(), true});
  auto file = platform::TempFile::write(prefix, ".swf", std::as_bytes(std::span(*fws)));
  if (!file) return std::unexpected(MovieCopyError{os_error_text(file.error()), false});
  // Moved out so that ownership of the file passes to the caller.
  return std::move(*file);
}

}  // namespace kestrel
