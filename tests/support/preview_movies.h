#pragma once
// Small movies for the preview's tests: a stage of any size, a red rectangle that frame 0 places
// in the stage's top-left quarter, optionally a streamed 16-bit PCM sound.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrel::test {

struct PreviewMovie {
  std::uint16_t frames = 10;
  std::uint32_t width = 64;  // stage pixels
  std::uint32_t height = 48;
  bool sound = false;  // a mono 11 kHz PCM stream, one block per frame
};

std::vector<std::uint8_t> preview_movie(const PreviewMovie& movie);
// Writes preview_movie(movie) to `path` (creating its folder) and answers the path.
std::filesystem::path write_preview_movie(const std::filesystem::path& path, const PreviewMovie& movie);

}  // namespace kestrel::test
