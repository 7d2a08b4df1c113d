#pragma once
// Sound fixtures: tones as samples, the sound tags that carry them, coded data made by the real
// FFmpeg (MP3, ADPCM, Nellymoser) and by libspeex, and the measures taken on a track (onsets, pitch).

#include "engine/media/sound_decode.h"
#include "swf/swf.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

// A sine tone of `seconds` at `rate` Hz, 16-bit at about half of full scale; `stereo` repeats
// each sample for both channels.
std::vector<std::int16_t> tone(double frequency, std::uint32_t rate, double seconds, bool stereo = false);
// Little-endian bytes of 16-bit samples (big-endian when asked).
swf::Bytes pcm_bytes(const std::vector<std::int16_t>& samples, bool big_endian = false);

// A DefineSound of uncompressed 16-bit little-endian samples (rate code 0 to 3).
swf::DefineSound pcm_sound(std::uint16_t id, const std::vector<std::int16_t>& samples, std::uint8_t rate_code,
                           bool stereo = false);
// A DefineSound of MP3 frames (with no seek samples and no sample count), `repeat` times over.
swf::DefineSound mp3_sound(std::uint16_t id, std::uint8_t rate_code, const swf::Bytes& frames, std::size_t repeat = 1);
// The SOUNDINFO record of `info`, as StartSound carries it.
swf::Bytes sound_info_bytes(const swf::SoundInfo& info);
swf::StartSound start_sound(std::uint16_t id, const swf::SoundInfo& info = {});
// A stream header of 16-bit uncompressed samples (format 3 unless given), and one block of them.
swf::SoundStreamHead pcm_stream_head(std::uint8_t rate_code, bool stereo, std::uint16_t samples_per_block,
                                     std::uint8_t format = 3);
swf::SoundStreamBlock pcm_block(const std::vector<std::int16_t>& samples);

// 16 kHz mono samples coded as wide-band Speex by libspeex, in packets of `frames_per_packet`
// frames of kSpeexFrameSamples (the last frame padded with silence): each packet's frames packed
// one after another, its last byte filled with the terminator.
std::vector<swf::Bytes> speex_packets(const std::vector<std::int16_t>& samples, std::size_t frames_per_packet,
                                      int quality = 8);
// A DefineSound of Speex data, all its frames in one packet, with the tag's `sample_count` (0: none).
swf::DefineSound speex_sound(std::uint16_t id, const std::vector<std::int16_t>& samples, std::uint32_t sample_count,
                             int quality = 8);

// A movie of `frames` frames at `rate` frames per second (8.8 fixed point) with `definitions` up
// front and, in each frame, the tags `frame_tags` gives for it.
swf::Bytes sound_movie(std::uint32_t frames, std::uint16_t rate, const std::vector<swf::Tag>& definitions,
                       const std::function<std::vector<swf::Tag>(std::uint32_t)>& frame_tags);

// The lavfi source of a sine tone: "sine=frequency=F:sample_rate=R:duration=S".
std::string sine_source(double frequency, std::uint32_t rate, double seconds);
// Coded data made by the real FFmpeg from a lavfi `source`: `codec` is an FFmpeg encoder,
// `format` its container, written as `dir`/`name`, `codec_args` given after the codec. The raw bytes of the output file (empty, with
// a test failure, when FFmpeg fails).
swf::Bytes ffmpeg_encode(const std::string& source, const std::string& codec, const std::string& format,
                         const std::filesystem::path& dir, const std::string& name,
                         const std::vector<std::string>& codec_args = {});
// ffmpeg_encode of sine_source(frequency, rate, seconds).
swf::Bytes ffmpeg_encode_tone(double frequency, std::uint32_t rate, double seconds, const std::string& codec,
                              const std::string& format, const std::filesystem::path& dir);
// The audio packets of an FLV file: each one's flag byte and data.
struct FlvAudioPacket {
  std::uint8_t flags = 0;
  swf::Bytes data;
};
std::vector<FlvAudioPacket> flv_audio_packets(const swf::Bytes& flv);
// A sound coded into FLV by the real FFmpeg: its packets, and the coding their flag bytes give.
struct FlvSound {
  SoundCoding coding;
  std::vector<swf::Bytes> packets;
};
FlvSound ffmpeg_flv_sound(const std::string& source, const std::string& codec, const std::filesystem::path& dir);

// The samples of one channel (0 or 1) of a 16-bit PCM WAV file, found by its "data" chunk.
std::vector<std::int16_t> wav_channel(const std::filesystem::path& wav, unsigned channel = 0);
// The sample rate and channel count of a WAV file's format chunk.
std::pair<std::uint32_t, std::uint16_t> wav_layout(const std::filesystem::path& wav);
// A media file's first audio stream decoded by the real FFmpeg into a 48 kHz stereo WAV.
std::filesystem::path decode_audio_to_wav(const std::filesystem::path& media, const std::filesystem::path& dir);

// The times (seconds) where the signal becomes loud (above `threshold` of full scale) after at
// least `quiet` seconds below it.
std::vector<double> onsets(const std::vector<std::int16_t>& samples, double rate, double threshold = 0.05,
                           double quiet = 0.1);
// The seconds during which the signal is loud, in 10 ms steps.
double loud_seconds(const std::vector<std::int16_t>& samples, double rate, double threshold = 0.05);
// The tone's frequency from the rising zero crossings of samples [from, to) (all when to is 0).
double dominant_frequency(const std::vector<std::int16_t>& samples, double rate, std::size_t from = 0,
                          std::size_t to = 0);

}  // namespace kestrel::test
