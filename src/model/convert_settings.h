#pragma once
// One job's conversion settings and their parts. Plain values; nothing is validated or clamped
// here, the code that uses a value tests its range.

#include "model/wire_name.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrel {

// Numbered in declaration order; other code compares by number (8 to 11 are the image
// sequences, 12 and 13 the audio outputs).
enum class OutputFormat : std::uint8_t {
  Mp4,
  Avi,
  AviAlpha,
  Mov,
  Flv,
  Wmv,
  Mkv,
  Gif,
  PngSeq,
  BmpSeq,
  JpgSeq,
  TiffSeq,
  Mp3,
  Wav,
  Mpeg,
  ThreeGp
};
inline constexpr std::array<std::string_view, 16> kOutputFormatNames = {
    "mp4",     "avi",     "avi_alpha", "mov",      "flv", "wmv", "mkv",  "gif",
    "png_seq", "bmp_seq", "jpg_seq",   "tiff_seq", "mp3", "wav", "mpeg", "3gp"};
template <>
inline std::span<const std::string_view> wire_names<OutputFormat>() {
  return kOutputFormatNames;
}

enum class VideoCodec : std::uint8_t { H264, Hevc, Vp9, Prores, Xvid };
inline constexpr std::array<std::string_view, 5> kVideoCodecNames = {"h264", "hevc", "vp9", "prores", "xvid"};
template <>
inline std::span<const std::string_view> wire_names<VideoCodec>() {
  return kVideoCodecNames;
}

enum class WatermarkPosition : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight, Center };
inline constexpr std::array<std::string_view, 5> kWatermarkPositionNames = {"top_left", "top_right", "bottom_left",
                                                                            "bottom_right", "center"};
template <>
inline std::span<const std::string_view> wire_names<WatermarkPosition>() {
  return kWatermarkPositionNames;
}

// A crop rectangle in pixels of the movie's stage; the pipeline maps it onto the rendered frame.
struct CropConfig {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CropConfig&) const = default;
};

// Debug text of an optional crop as the pipeline logs it:
// "None" or "Some(CropConfig { x: 1, y: 2, width: 3, height: 4 })".
std::string crop_debug_text(const std::optional<CropConfig>& crop);

struct WatermarkConfig {
  std::filesystem::path image_path;
  WatermarkPosition position = WatermarkPosition::TopLeft;
  float opacity = 0.0f;  // 0 to 1; the watermark code clamps it
  float scale = 0.0f;    // factor on the image's own size; the watermark code clamps it
  bool operator==(const WatermarkConfig&) const = default;
};

struct TextWatermarkConfig {
  std::string text;
  WatermarkPosition position = WatermarkPosition::TopLeft;
  float opacity = 0.0f;
  std::uint32_t font_size = 0;            // glyph size in pixels
  std::string color = "#FF3333";          // "#RRGGBB"
  std::string outline_color = "#FFFFFF";  // "#RRGGBB"
  bool operator==(const TextWatermarkConfig&) const = default;
};

// The member defaults are the settings every new job gets: mp4, quality 80, no alpha, no audio
// sidecar, every optional field none.
struct ConvertSettings {
  OutputFormat output_format = OutputFormat::Mp4;
  std::optional<VideoCodec> video_codec;     // none: the pipeline chooses by output format
  std::optional<std::uint32_t> width;        // none: the stage width
  std::optional<std::uint32_t> height;       // none: the stage height
  std::optional<double> fps;                 // none: the movie's own rate
  std::uint8_t quality = 80;                 // stored 0 to 255; the front end offers 1 to 100
  std::optional<std::uint32_t> start_frame;  // first frame, counted from 0
  std::optional<std::uint32_t> end_frame;    // exclusive; none: the end of the movie
  std::optional<WatermarkConfig> watermark;
  std::optional<CropConfig> crop;
  bool alpha_channel = false;
  std::optional<std::filesystem::path> output_dir;  // none: the application's output folder
  std::optional<std::string> background_color;      // "#RRGGBB"
  bool export_audio_sidecar = false;                // also write the audio as MP3 beside the output
  std::optional<TextWatermarkConfig> text_watermark;
  bool operator==(const ConvertSettings&) const = default;
};

}  // namespace kestrel
