/*
 * Answers questions about output formats from one constant table: a lookup walks the rows, and the
 * list is a view of the same rows. Callers get references into static storage, so nothing is
 * copied or freed.
 */
#include "engine/pipeline/format_traits.h"

#include <array>

namespace kestrel {

namespace {

using F = OutputFormat;
using K = OutputKind;

constexpr std::array<FormatTraits, 16> kFormats = {{
    {F::Mp4, "mp4", K::Video, 0, 0, "", "MP4 (H.264)"},
    {F::Avi, "avi", K::Video, 1920, 1080, "AVI (MPEG-4)", "AVI (Xvid)"},
    {F::AviAlpha, "avi", K::Video, 3840, 2160, "AVI with Alpha (RGBA)", "AVI with Alpha (RGBA)"},
    {F::Mov, "mov", K::Video, 0, 0, "", "MOV (ProRes)"},
    {F::Flv, "flv", K::Video, 1920, 1080, "FLV", "FLV"},
    {F::Wmv, "wmv", K::Video, 1920, 1080, "WMV", "WMV"},
    {F::Mkv, "mkv", K::Video, 0, 0, "", "MKV (VP9)"},
    {F::Gif, "gif", K::Video, 1920, 1080, "Animated GIF", "Animated GIF"},
    {F::PngSeq, "png", K::ImageSequence, 0, 0, "", "PNG Sequence"},
    {F::BmpSeq, "bmp", K::ImageSequence, 0, 0, "", "BMP Sequence"},
    {F::JpgSeq, "jpg", K::ImageSequence, 0, 0, "", "JPG Sequence"},
    {F::TiffSeq, "tiff", K::ImageSequence, 0, 0, "", "TIFF Sequence"},
    {F::Mpeg, "mpg", K::Video, 1920, 1080, "MPEG (DVD)", "MPEG (DVD)"},
    {F::ThreeGp, "3gp", K::Video, 1280, 720, "3GP (Mobile)", "3GP (Mobile)"},
    {F::Mp3, "mp3", K::Audio, 0, 0, "", "MP3 (Audio)"},
    {F::Wav, "wav", K::Audio, 0, 0, "", "WAV (Audio)"},
}};

constexpr bool covers_every_format() {
  // Counts rows by enum value. A format entered twice stops the build, and so does a value of 16
  // or more, since indexing past the array is no constant expression. A new format needs both
  // array sizes raised.
  std::array<int, 16> seen{};
  for (const auto& t : kFormats) ++seen[static_cast<std::size_t>(t.format)];
  for (int n : seen)
    if (n != 1) return false;
  return true;
}
static_assert(covers_every_format(), "one row per output format");

}  // namespace

const FormatTraits& format_traits(OutputFormat format) {
  for (const auto& t : kFormats)
    if (t.format == format) return t;
  // Reached only by a value without a row, such as a cast integer; it gets the Mp4 row.
  return kFormats.front();
}

std::span<const FormatTraits> format_list() { return kFormats; }

}  // namespace kestrel
