#include "engine/movie/movie_open.h"

#include <fmt/format.h>

namespace kestrel {

AppError movie_refused(std::string_view wording, std::string_view reader_text) {
  return AppError::swf_parse(fmt::format("{}{}", wording, reader_text));
}

Result<swf::Movie> open_movie(std::span<const std::uint8_t> file, std::string_view wording,
                              const std::atomic<bool>* stop) {
  auto movie = swf::read_movie(file, swf::kMaxDecompressedSize, stop);
  if (!movie) return std::unexpected(movie_refused(wording, movie.error()));
  return std::move(*movie);
}

}  // namespace kestrel
