// The debug names the tag listing gives the coded fields: each named code is the standard number
// and prints under its name; a number no name has prints as Unknown(n).

#include "engine/movie/movie_diagnostics.h"

#include "swf/format_codes.h"
#include "swf/tag.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrel {
namespace {

// The id is fixed at 4, which is why every expected sound listing begins with "DefineSound(id=4".
std::string sound_listing(std::uint8_t format) {
  swf::DefineSound sound;
  sound.id = 4;
  sound.format = format;
  return movie_log::describe_tag(sound);
}

std::string video_codec_name(std::uint8_t codec) { return movie_log::video_codec_name(codec); }

// The second argument is a fixed 15. It shows up in the ColorMapped text as the table size, and
// the other bitmap rows must print without it.
std::string bitmap_format_name(std::uint8_t format) { return movie_log::bitmap_format_name(format, 15); }

TEST(MovieDiagnostics, CodedFieldsAreTheStandardNumbersAndNames) {
  using swf::BitmapFormat;
  using swf::SoundFormat;
  using swf::VideoCodecId;
  // Each row pairs a named constant with the plain number it must equal, so that renumbering a
  // constant fails even if its name still prints correctly. Rows without a name repeat the number
  // in both places.
  struct Row {
    std::uint8_t named;
    std::uint8_t number;
    // The wrappers above share this signature, which lets a single table run three different
    // naming functions.
    std::string (*name_of)(std::uint8_t);
    std::string_view name;
  } rows[] = {
      {SoundFormat::UncompressedNativeEndian, 0, sound_listing, "DefineSound(id=4, fmt=UncompressedNativeEndian)"},
      {SoundFormat::Adpcm, 1, sound_listing, "DefineSound(id=4, fmt=Adpcm)"},
      {SoundFormat::Mp3, 2, sound_listing, "DefineSound(id=4, fmt=Mp3)"},
      {SoundFormat::Uncompressed, 3, sound_listing, "DefineSound(id=4, fmt=Uncompressed)"},
      {SoundFormat::Nellymoser16Khz, 4, sound_listing, "DefineSound(id=4, fmt=Nellymoser16Khz)"},
      {SoundFormat::Nellymoser8Khz, 5, sound_listing, "DefineSound(id=4, fmt=Nellymoser8Khz)"},
      {SoundFormat::Nellymoser, 6, sound_listing, "DefineSound(id=4, fmt=Nellymoser)"},
      {SoundFormat::Speex, 11, sound_listing, "DefineSound(id=4, fmt=Speex)"},
      {7, 7, sound_listing, "DefineSound(id=4, fmt=Unknown(7))"},
      {15, 15, sound_listing, "DefineSound(id=4, fmt=Unknown(15))"},
      {VideoCodecId::H263, 2, video_codec_name, "H263"},
      {VideoCodecId::ScreenVideo, 3, video_codec_name, "ScreenVideo"},
      {VideoCodecId::Vp6, 4, video_codec_name, "Vp6"},
      {VideoCodecId::Vp6WithAlpha, 5, video_codec_name, "Vp6WithAlpha"},
      {VideoCodecId::ScreenVideoV2, 6, video_codec_name, "ScreenVideoV2"},
      {VideoCodecId::H264, 7, video_codec_name, "H264"},
      {1, 1, video_codec_name, "Unknown(1)"},
      {8, 8, video_codec_name, "Unknown(8)"},
      {BitmapFormat::ColorMapped, 3, bitmap_format_name, "ColorMapped { table_size: 15 }"},
      {BitmapFormat::Rgb15, 4, bitmap_format_name, "Rgb15"},
      {BitmapFormat::Rgb32, 5, bitmap_format_name, "Rgb32"},
      {2, 2, bitmap_format_name, "Unknown(2)"},
      {6, 6, bitmap_format_name, "Unknown(6)"},
  };
  // The unnamed numbers lie at the edges of the named ones: sound 7 is in the gap between 6 and
  // 11, codecs 1 and 8 enclose 2 to 7, and bitmap formats 2 and 6 enclose 3 to 5.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.named, row.number);
    // The name is looked up from the constant, so this check and the one above together tie
    // number, constant and text to each other.
    EXPECT_EQ(row.name_of(row.named), row.name);
  }
}

}  // namespace
}  // namespace kestrel
