#include "engine/media/movie_copy.h"

#include "base/os_error.h"
#include "swf/swf.h"

namespace kestrel {

std::expected<platform::TempFile, std::string> write_uncompressed_movie_copy(std::span<const std::uint8_t> movie,
                                                                             std::string_view prefix) {
  auto fws = swf::uncompressed_file(movie);
  if (!fws) return std::unexpected("cannot decompress the movie: " + fws.error());
  auto file = platform::TempFile::write(prefix, ".swf", std::as_bytes(std::span(*fws)));
  if (!file) return std::unexpected(os_error_text(file.error()));
  return std::move(*file);
}

}  // namespace kestrel
