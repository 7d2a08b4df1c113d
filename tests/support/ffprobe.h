#pragma once
// What ffprobe says about a file's first video stream and its audio streams.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel::test {

struct ProbedMedia {
  std::string video_codec;  // empty when there is no video stream
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t video_frames = 0;  // counted by decoding
  std::string audio_codec;         // the first audio stream's; empty when there is none
};

// Fails the running test (and answers none) when ffprobe cannot read the file.
std::optional<ProbedMedia> ffprobe(const std::filesystem::path& file);

}  // namespace kestrel::test
