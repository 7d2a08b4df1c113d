#pragma once
// EncoderConfig: the description of one output that the conversion run hands to the encoder.

#include "model/convert_settings.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrel {

struct EncoderConfig {
  // Length of the encoded frame range; when above 0 it limits how much audio is read ("-t").
  std::optional<double> duration_secs;
  std::filesystem::path output_path;  // always the last argument
  // A WAV file with the movie's sound; none when the output has no sound.
  std::optional<std::filesystem::path> audio_path;
  double input_fps = 30.0;        // rate declared for the raw frames on the pipe
  double output_fps = 30.0;       // rate of the output file, also the H.264 level's rate
  double audio_start_secs = 0.0;  // offset into the audio file; used only when above 0 ("-ss")
  std::uint32_t width = 0;        // even, at least 2 (the pipeline sees to it)
  std::uint32_t height = 0;
  bool alpha = false;  // keep an alpha channel: no yuv420p conversion in mp4 and mkv
  OutputFormat format = OutputFormat::Mp4;
  std::uint8_t quality = 80;  // 1 smallest to 100 best; 0 reads as 1, above 100 as 100

  bool operator==(const EncoderConfig&) const = default;
};

}  // namespace kestrel
