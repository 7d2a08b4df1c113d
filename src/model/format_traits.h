#pragma once
// What the conversion and the format list know of each output format, in one table with one row
// for every format, checked when it is compiled.

#include "model/convert_settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// How an image sequence's files are encoded.
enum class ImageCodec : std::uint8_t { Png, Bmp, Jpeg, Tiff };
// What an audio-only export writes.
enum class AudioFile : std::uint8_t { Mp3, Wav };

// What a format allows of the output frame rate.
enum class FrameRateRule : std::uint8_t {
  Any,
  // A GIF frame's delay is a whole number of centiseconds, and viewers show a delay below 2 as
  // 10: above kMaxGifFps the GIF would play several times too slowly.
  GifDelays,
  // MPEG-2 carries the eight kMpeg2FrameRates only.
  Mpeg2Rates,
};
inline constexpr double kMaxGifFps = 50.0;
inline constexpr std::array<double, 8> kMpeg2FrameRates = {24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0,
                                                           60000.0 / 1001.0, 60.0};

// The extension of the files a codec writes. The switch has no default, so a codec added to the
// enumeration stops the build here until its files are named.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr std::string_view image_codec_extension(ImageCodec codec) {
  switch (codec) {
    case ImageCodec::Png: return "png";
    case ImageCodec::Bmp: return "bmp";
    case ImageCodec::Jpeg: return "jpg";
    case ImageCodec::Tiff: return "tiff";
  }
  return {};
}
constexpr std::string_view audio_file_extension(AudioFile file) {
  switch (file) {
    case AudioFile::Mp3: return "mp3";
    case AudioFile::Wav: return "wav";
  }
  return {};
}
#pragma GCC diagnostic pop

struct FormatTraits {
  OutputFormat format;
  std::string_view extension;  // of the output file; of the image files for a sequence
  OutputKind kind;
  std::uint32_t cap_width;  // largest render size the format takes; 0: no cap
  std::uint32_t cap_height;
  std::string_view cap_name;              // the format's name in the conversion's size messages
  std::string_view list_name;             // the format's name in the output-format list
  VideoCodec log_codec;                   // the codec the run's start line names when the settings name none
  std::optional<ImageCodec> image_codec;  // an image sequence's, and only a sequence's
  std::optional<AudioFile> audio_file;    // an audio-only format's, and only such a format's
  FrameRateRule frame_rates;
  bool needs_ffmpeg;  // the output cannot be made without FFmpeg
  bool has_sound;     // the movie's sound goes into the output
  bool keeps_alpha;   // transparent wherever the movie draws nothing, whatever the settings say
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

// True when every image sequence, and nothing else, names an image codec, and a sequence's files
// take its codec's extension: a sequence cannot be added that writes one codec's bytes under
// another's name.
constexpr bool sequences_name_their_codec(std::span<const FormatTraits> rows) {
  for (const FormatTraits& row : rows) {
    if (row.image_codec.has_value() != (row.kind == OutputKind::ImageSequence)) return false;
    if (row.image_codec && row.extension != image_codec_extension(*row.image_codec)) return false;
  }
  return true;
}

// The same for the audio-only formats and the file each writes.
constexpr bool audio_formats_name_their_file(std::span<const FormatTraits> rows) {
  for (const FormatTraits& row : rows) {
    if (row.audio_file.has_value() != (row.kind == OutputKind::Audio)) return false;
    if (row.audio_file && row.extension != audio_file_extension(*row.audio_file)) return false;
  }
  return true;
}

// True when each row's kind allows its other columns: a video is made by FFmpeg; an image
// sequence has no sound; only a video keeps alpha of itself; only a video limits its frame rate.
constexpr bool kinds_allow_their_columns(std::span<const FormatTraits> rows) {
  for (const FormatTraits& row : rows) {
    const bool video = row.kind == OutputKind::Video;
    if (video && !row.needs_ffmpeg) return false;
    if (row.kind == OutputKind::ImageSequence && row.has_sound) return false;
    if (!video && (row.keeps_alpha || row.frame_rates != FrameRateRule::Any)) return false;
  }
  return true;
}

// Every format, in the order of the output-format list (mpeg and 3gp before mp3 and wav), which
// is not the enumeration's order.
inline constexpr auto kFormatTable = [] {
  using F = OutputFormat;
  using K = OutputKind;
  using C = VideoCodec;
  using I = ImageCodec;
  using A = AudioFile;
  using R = FrameRateRule;
  constexpr std::nullopt_t no = std::nullopt;
  // Kept as laid out, a row per format over two lines, so that it reads as a table.
  // format, extension, kind, size cap (width, height, name), list name, start-line codec,
  //     image codec, audio file, frame rates, needs FFmpeg, has sound, keeps alpha
  // clang-format off
  return std::to_array<FormatTraits>({
      {F::Mp4, "mp4", K::Video, 0, 0, "", "MP4 (H.264)", C::H264,
           no, no, R::Any, true, true, false},
      {F::Avi, "avi", K::Video, 1920, 1080, "AVI (MPEG-4)", "AVI (Xvid)", C::Xvid,
           no, no, R::Any, true, true, false},
      {F::AviAlpha, "avi", K::Video, 3840, 2160, "AVI with Alpha (RGBA)", "AVI with Alpha (RGBA)", C::Xvid,
           no, no, R::Any, true, true, true},
      {F::Mov, "mov", K::Video, 0, 0, "", "MOV (ProRes)", C::Prores,
           no, no, R::Any, true, true, false},
      {F::Flv, "flv", K::Video, 1920, 1080, "FLV", "FLV", C::H264,
           no, no, R::Any, true, true, false},
      {F::Wmv, "wmv", K::Video, 1920, 1080, "WMV", "WMV", C::H264,
           no, no, R::Any, true, true, false},
      {F::Mkv, "mkv", K::Video, 0, 0, "", "MKV (VP9)", C::Vp9,
           no, no, R::Any, true, true, false},
      {F::Gif, "gif", K::Video, 1920, 1080, "Animated GIF", "Animated GIF", C::H264,
           no, no, R::GifDelays, true, false, false},
      {F::PngSeq, "png", K::ImageSequence, 0, 0, "", "PNG Sequence", C::H264,
           I::Png, no, R::Any, false, false, false},
      {F::BmpSeq, "bmp", K::ImageSequence, 0, 0, "", "BMP Sequence", C::H264,
           I::Bmp, no, R::Any, false, false, false},
      {F::JpgSeq, "jpg", K::ImageSequence, 0, 0, "", "JPG Sequence", C::H264,
           I::Jpeg, no, R::Any, false, false, false},
      {F::TiffSeq, "tiff", K::ImageSequence, 0, 0, "", "TIFF Sequence", C::H264,
           I::Tiff, no, R::Any, false, false, false},
      {F::Mpeg, "mpg", K::Video, 1920, 1080, "MPEG (DVD)", "MPEG (DVD)", C::H264,
           no, no, R::Mpeg2Rates, true, true, false},
      {F::ThreeGp, "3gp", K::Video, 1280, 720, "3GP (Mobile)", "3GP (Mobile)", C::H264,
           no, no, R::Any, true, true, false},
      {F::Mp3, "mp3", K::Audio, 0, 0, "", "MP3 (Audio)", C::H264,
           no, A::Mp3, R::Any, true, true, false},
      {F::Wav, "wav", K::Audio, 0, 0, "", "WAV (Audio)", C::H264,
           no, A::Wav, R::Any, false, true, false},
  });
  // clang-format on
}();
static_assert(has_one_row_per_format(kFormatTable), "every output format has one row in the format table");
static_assert(sequences_name_their_codec(kFormatTable),
              "every image sequence, and nothing else, names the image codec whose extension its files take");
static_assert(audio_formats_name_their_file(kFormatTable),
              "every audio-only format, and nothing else, names the audio file whose extension it takes");
static_assert(kinds_allow_their_columns(kFormatTable), "each format's kind allows its other columns");

// The format's own row.
const FormatTraits& format_traits(OutputFormat format);
// Every format, in the order of the output-format list.
std::span<const FormatTraits> format_list();

inline bool is_image_sequence(OutputFormat f) { return format_traits(f).kind == OutputKind::ImageSequence; }
inline bool is_audio_only(OutputFormat f) { return format_traits(f).kind == OutputKind::Audio; }

}  // namespace kestrel
