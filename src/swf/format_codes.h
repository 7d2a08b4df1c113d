#pragma once
// The codes by which tags say how their data is coded: a sound's format, a video stream's codec
// and a lossless bitmap's format. The reader's parsers and every test of such a code in the
// program use these names, never the bare numbers.

#include <cstdint>

namespace kestrel::swf {

// As in TagCode, the enumerators are unscoped inside a struct so that a name compares with,
// switches on and is stored as the plain byte the tag's field holds
// (`coding.format == SoundFormat::Speex`); a field may hold a number no name has.

// The SoundFormat of DefineSound and the StreamSoundCompression of SoundStreamHead 1–2.
struct SoundFormat {
  enum : std::uint8_t {
    UncompressedNativeEndian = 0,
    Adpcm = 1,
    Mp3 = 2,
    // Uncompressed, little-endian.
    Uncompressed = 3,
    Nellymoser16Khz = 4,
    Nellymoser8Khz = 5,
    // Nellymoser at the rate the rate code gives.
    Nellymoser = 6,
    Speex = 11,
  };
};

// The CodecID of DefineVideoStream.
struct VideoCodecId {
  enum : std::uint8_t {
    // Sorenson H.263.
    H263 = 2,
    ScreenVideo = 3,
    Vp6 = 4,
    Vp6WithAlpha = 5,
    ScreenVideoV2 = 6,
    H264 = 7,
  };
};

// The BitmapFormat of DefineBitsLossless 1–2.
struct BitmapFormat {
  enum : std::uint8_t {
    // 8-bit indices into a colour table.
    ColorMapped = 3,
    // 15-bit RGB; DefineBitsLossless (version 1) only.
    Rgb15 = 4,
    // 32 bits a pixel: XRGB in version 1, premultiplied ARGB in version 2.
    Rgb32 = 5,
  };
};

}  // namespace kestrel::swf
