#pragma once
// Decoding the sound data of DefineSound tags and sound streams into samples.
//
// Each format goes to the reader that serves it best: uncompressed and ADPCM data are read here,
// MP3 by libmpg123 (mp3_sound.cpp), Speex by libspeex (speex_sound.cpp), Nellymoser by FFmpeg
// (ffmpeg_sound.cpp), which has the only decoder for it on this platform.

#include "model/app_settings.h"
#include "swf/format_codes.h"
#include "swf/tags_media.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel {

using SoundBytes = std::span<const std::uint8_t>;

// Decoded samples at the sound's own rate.
struct DecodedSound {
  std::vector<float> samples;  // interleaved by channel, nominally -1.0 to 1.0
  std::uint32_t rate = 44100;
  std::uint16_t channels = 1;  // 1 or 2
  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// How a DefineSound or a stream header codes its data: a swf::SoundFormat (UncompressedNativeEndian
// is read little-endian, as players read it); rate code 0 to 3 (5.5, 11, 22, 44 kHz).
struct SoundCoding {
  std::uint8_t format = swf::SoundFormat::Uncompressed;
  std::uint8_t rate_code = 3;
  bool sixteen_bit = true;
  bool stereo = false;
};

// The coding an event sound's tag or a stream's header gives.
inline SoundCoding coding_of(const swf::DefineSound& sound) {
  return {sound.format, sound.rate, sound.size == 1, sound.type == 1};
}
inline SoundCoding coding_of(const swf::SoundStreamHead& head) {
  return {head.stream_format, head.stream_rate, head.stream_size == 1, head.stream_type == 1};
}

// Speex in movies is its wide-band mode, 16 kHz mono, coded in frames of 20 ms.
inline constexpr std::uint32_t kSpeexRate = 16000;
inline constexpr std::size_t kSpeexFrameSamples = 320;

// A 16-bit sample as a float in [-1, 1).
inline constexpr float kFrom16 = 1.0f / 32768.0f;

// The sample rate the data is coded at: the rate code's, except for the Nellymoser formats with
// a fixed rate and Speex (always 16 kHz).
std::uint32_t coded_rate(const SoundCoding& coding);
// "uncompressed", "ADPCM", "MP3", "Nellymoser", "Speex" or "format N".
std::string sound_format_name(std::uint8_t format);

struct SoundDecodeError {
  std::string text;
  bool system = false;  // something outside the movie failed (FFmpeg could not be run)
};
using DecodeResult = std::expected<DecodedSound, SoundDecodeError>;

// Uncompressed samples, 16-bit ones little-endian in both formats; a partial sample frame at the
// end is dropped.
DecodedSound decode_pcm(const SoundCoding& coding, SoundBytes data);
// ADPCMSOUNDDATA: its code size, then packets of 4096 sample frames until the data ends, or
// until `max_frames` are decoded. A set `stop` ends the work between packets (answered "stopped").
std::expected<DecodedSound, std::string> decode_adpcm(const SoundCoding& coding, SoundBytes data,
                                                      std::size_t max_frames = std::numeric_limits<std::size_t>::max(),
                                                      const std::atomic<bool>* stop = nullptr);

// A sound's length in sample frames at its own rate, from its tag or learnt from its data.
struct SoundExtent {
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
};

// The MP3 decoder of one sound or one stream; the stream's blocks are fed in order, so frames
// that lean on earlier ones (the bit reservoir) decode as they were encoded.
class Mp3Decoder {
 public:
  Mp3Decoder();
  ~Mp3Decoder();
  Mp3Decoder(Mp3Decoder&&) noexcept;
  Mp3Decoder& operator=(Mp3Decoder&&) noexcept;
  // Decodes the MP3 frames in `data` and appends their samples to `out` (whose rate and channels
  // the first frame sets); frames cut at the end of `data` wait for the next call.
  std::expected<void, std::string> decode(SoundBytes data, DecodedSound& out);
  // The sample frames the MP3 frames in `data` hold and their rate, from the frames' headers
  // alone (nothing is decoded), until they reach `max_frames`. A decoder counts or decodes, not both.
  std::expected<SoundExtent, std::string> count(SoundBytes data, std::uint64_t max_frames);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The Speex decoder of one sound or one stream (libspeex, wide band: 16 kHz mono). A packet (a
// sound's data, a stream's block) holds as many frames as its bits; the decoder's state goes on
// from packet to packet, as a stream's blocks follow one another.
class SpeexDecoder {
 public:
  SpeexDecoder();
  ~SpeexDecoder();
  SpeexDecoder(SpeexDecoder&&) noexcept;
  SpeexDecoder& operator=(SpeexDecoder&&) noexcept;
  // Decodes every frame of `packet` until its bits are used up, or until `out` holds
  // `max_frames`, and appends the samples to `out` (set to 16 kHz mono): the frames appended.
  // A terminator, or the filling of a packet's last byte where packets are joined, ends the
  // frames of its byte and decoding goes on at the next one; a last frame cut short is dropped;
  // data the decoder finds corrupt is an error.
  std::expected<std::size_t, std::string> decode(SoundBytes packet, DecodedSound& out,
                                                 std::size_t max_frames = std::numeric_limits<std::size_t>::max());
  // The sample frames `packet` decodes to, up to `max_frames`, counted without keeping them.
  std::expected<std::uint64_t, std::string> count(SoundBytes packet, std::uint64_t max_frames);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Nellymoser packets through FFmpeg, answered at the coding's own rate and channel count: one
// sound of decode_many_with_ffmpeg.
DecodeResult decode_with_ffmpeg(const SoundCoding& coding, std::span<const SoundBytes> packets,
                                const AppSettings& settings, const std::atomic<bool>* stop = nullptr);

// The coded packets of one sound (or one run of stream blocks), in play order.
using SoundPackets = std::vector<SoundBytes>;
// Decodes many sounds of one coding through one FFmpeg run (a bounded few when the material
// is large: a run's file holds at most 8 MiB), one answer per sound in the order given, each at
// the coding's own rate and channel count (mono stays mono). Sounds without data answer no
// samples without a run; a sound whose own file would pass the limit answers "sound data too
// large". A run-level failure (FFmpeg missing or killed, the temporary file not written) answers
// every sound with that error, marked `system`. A set `stop` kills FFmpeg at once and answers
// the cancel error.
std::vector<DecodeResult> decode_many_with_ffmpeg(const SoundCoding& coding, std::span<const SoundPackets> sounds,
                                                  const AppSettings& settings, const std::atomic<bool>* stop);

// The data of one DefineSound, from its start to at least `wanted_frames` sample frames at its
// own rate (all of it by default), so a long sound of which little plays costs little.
// `sample_count` (the tag's) trims what a coded format pads. A set `stop` ends the MP3 and ADPCM
// loops early (the answer is then an error the caller replaces with its cancel).
DecodeResult decode_sound(const SoundCoding& coding, SoundBytes data, std::uint32_t sample_count,
                          const AppSettings& settings,
                          std::size_t wanted_frames = std::numeric_limits<std::size_t>::max(),
                          const std::atomic<bool>* stop = nullptr);
// The FFmpeg packets of a Nellymoser DefineSound's data, as far as the blocks that hold
// `wanted_frames`.
SoundPackets sound_packets(SoundBytes data, std::size_t wanted_frames = std::numeric_limits<std::size_t>::max());
// Cuts what a coded format pads past the tag's sample count (0: no count).
void trim_to_count(DecodedSound& sound, std::uint32_t sample_count);
// Whether the format is decoded by FFmpeg (Nellymoser).
inline bool decoded_by_ffmpeg(std::uint8_t format) {
  using swf::SoundFormat;
  return format == SoundFormat::Nellymoser16Khz || format == SoundFormat::Nellymoser8Khz ||
         format == SoundFormat::Nellymoser;
}
// A DefineSound's length in sample frames at its own rate as its tag and data tell it without
// decoding; none for MP3 and Speex data whose tag gives no sample count.
std::optional<std::uint64_t> sound_frames(const SoundCoding& coding, SoundBytes data, std::uint32_t sample_count);
// The fewest sample frames of ADPCM data that fill its bytes, of the `decoded` that decode_adpcm
// read from them: its last byte may hold padding bits that read as one to three more samples,
// which the decoder cannot tell from coded ones.
std::size_t adpcm_fewest(const SoundCoding& coding, SoundBytes data, std::size_t decoded);
// The length of such an MP3 or Speex sound, learnt from its data as far as `max_frames`, holding
// none of its samples: MP3 frames are counted from their headers, Speex frames are decoded and let go.
std::expected<SoundExtent, std::string> probe_sound_frames(const SoundCoding& coding, SoundBytes data,
                                                           std::uint64_t max_frames);

// Samples at 48 kHz (libsoxr), the channel count kept. A set `stop` ends the work between
// stretches of the sound (answered "stopped").
std::expected<DecodedSound, std::string> resample_to_track(const DecodedSound& sound,
                                                           const std::atomic<bool>* stop = nullptr);
// Samples at 48 kHz stereo, interleaved: resampled and mono spread to both channels.
std::expected<std::vector<float>, std::string> to_track_format(const DecodedSound& sound);

}  // namespace kestrel
