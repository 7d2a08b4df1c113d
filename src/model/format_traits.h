#pragma once
// What the conversion and the format list know of each output format, in one table with one row
// for every format, checked when it is compiled.

#include "model/convert_settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrel {

// Counts the enumerators of OutputFormat. The switch names each one and has no default, so a
// format added to the enumeration stops the build here until it is counted; the table's check
// below then asks for its row.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr bool is_output_format(std::uint8_t number) {
  using F = OutputFormat;
  switch (static_cast<F>(number)) {
    case F::Mp4:
    case F::Avi:
    case F::AviAlpha:
    case F::Mov:
    case F::Flv:
    case F::Wmv:
    case F::Mkv:
    case F::Gif:
    case F::PngSeq:
    case F::BmpSeq:
    case F::JpgSeq:
    case F::TiffSeq:
    case F::Mp3:
    case F::Wav:
    case F::Mpeg:
    case F::ThreeGp: return true;
  }
  return false;
}
#pragma GCC diagnostic pop

// The enumerators are numbered from 0 without gaps, so the count is the first number that names none.
inline constexpr std::size_t kOutputFormatCount = [] {
  std::size_t n = 0;
  while (n <= 0xFF && is_output_format(static_cast<std::uint8_t>(n))) ++n;
  return n;
}();
static_assert(kOutputFormatNames.size() == kOutputFormatCount, "one wire name per output format");

enum class OutputKind : std::uint8_t { Video, ImageSequence, Audio };

struct FormatTraits {
  OutputFormat format;
  std::string_view extension;  // of the output file; of the image files for a sequence
  OutputKind kind;
  std::uint32_t cap_width;  // largest render size the format takes; 0: no cap
  std::uint32_t cap_height;
  std::string_view cap_name;   // the format's name in the conversion's size messages
  std::string_view list_name;  // the format's name in the output-format list
  VideoCodec log_codec;        // the codec the run's start line names when the settings name none
};

// True when every output format has exactly one row and no row names a number that is no format.
constexpr bool has_one_row_per_format(std::span<const FormatTraits> rows) {
  if (rows.size() != kOutputFormatCount) return false;
  std::array<bool, kOutputFormatCount> seen{};
  for (const FormatTraits& row : rows) {
    const auto index = static_cast<std::size_t>(row.format);
    if (index >= kOutputFormatCount || seen[index]) return false;
    seen[index] = true;
  }
  return true;
}

// Every format, in the order of the output-format list (mpeg and 3gp before mp3 and wav), which
// is not the enumeration's order.
inline constexpr auto kFormatTable = [] {
  using F = OutputFormat;
  using K = OutputKind;
  using C = VideoCodec;
  return std::to_array<FormatTraits>({
      {F::Mp4, "mp4", K::Video, 0, 0, "", "MP4 (H.264)", C::H264},
      {F::Avi, "avi", K::Video, 1920, 1080, "AVI (MPEG-4)", "AVI (Xvid)", C::Xvid},
      {F::AviAlpha, "avi", K::Video, 3840, 2160, "AVI with Alpha (RGBA)", "AVI with Alpha (RGBA)", C::Xvid},
      {F::Mov, "mov", K::Video, 0, 0, "", "MOV (ProRes)", C::Prores},
      {F::Flv, "flv", K::Video, 1920, 1080, "FLV", "FLV", C::H264},
      {F::Wmv, "wmv", K::Video, 1920, 1080, "WMV", "WMV", C::H264},
      {F::Mkv, "mkv", K::Video, 0, 0, "", "MKV (VP9)", C::Vp9},
      {F::Gif, "gif", K::Video, 1920, 1080, "Animated GIF", "Animated GIF", C::H264},
      {F::PngSeq, "png", K::ImageSequence, 0, 0, "", "PNG Sequence", C::H264},
      {F::BmpSeq, "bmp", K::ImageSequence, 0, 0, "", "BMP Sequence", C::H264},
      {F::JpgSeq, "jpg", K::ImageSequence, 0, 0, "", "JPG Sequence", C::H264},
      {F::TiffSeq, "tiff", K::ImageSequence, 0, 0, "", "TIFF Sequence", C::H264},
      {F::Mpeg, "mpg", K::Video, 1920, 1080, "MPEG (DVD)", "MPEG (DVD)", C::H264},
      {F::ThreeGp, "3gp", K::Video, 1280, 720, "3GP (Mobile)", "3GP (Mobile)", C::H264},
      {F::Mp3, "mp3", K::Audio, 0, 0, "", "MP3 (Audio)", C::H264},
      {F::Wav, "wav", K::Audio, 0, 0, "", "WAV (Audio)", C::H264},
  });
}();
static_assert(has_one_row_per_format(kFormatTable), "every output format has one row in the format table");

// The format's own row.
const FormatTraits& format_traits(OutputFormat format);
// Every format, in the order of the output-format list.
std::span<const FormatTraits> format_list();

inline bool is_image_sequence(OutputFormat f) { return format_traits(f).kind == OutputKind::ImageSequence; }
inline bool is_audio_only(OutputFormat f) { return format_traits(f).kind == OutputKind::Audio; }

}  // namespace kestrel
