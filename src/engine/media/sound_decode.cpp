// The sound readers of our own (uncompressed and ADPCM), the formats' facts, and the choice of
// reader for a DefineSound's data.

#include "engine/media/sound_decode.h"

#include "engine/media/adpcm_channel.h"
#include "swf/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace kestrel {

using swf::SoundFormat;

namespace {

constexpr std::uint32_t kRateForCode[4] = {5512, 11025, 22050, 44100};

std::int16_t le16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | p[1] << 8); }

constexpr unsigned kAdpcmPacketFrames = 4096;

}  // namespace

std::uint32_t coded_rate(const SoundCoding& coding) {
  switch (coding.format) {
    case SoundFormat::Nellymoser16Khz: return 16000;
    case SoundFormat::Nellymoser8Khz: return 8000;
    case SoundFormat::Speex: return kSpeexRate;
    default: return kRateForCode[coding.rate_code & 3];
  }
}

std::string sound_format_name(std::uint8_t format) {
  switch (format) {
    case SoundFormat::UncompressedNativeEndian:
    case SoundFormat::Uncompressed: return "uncompressed";
    case SoundFormat::Adpcm: return "ADPCM";
    case SoundFormat::Mp3: return "MP3";
    case SoundFormat::Nellymoser16Khz:
    case SoundFormat::Nellymoser8Khz:
    case SoundFormat::Nellymoser: return "Nellymoser";
    case SoundFormat::Speex: return "Speex";
    default: return fmt::format("format {}", format);
  }
}

DecodedSound decode_pcm(const SoundCoding& coding, SoundBytes data) {
  DecodedSound out;
  out.rate = coded_rate(coding);
  out.channels = coding.stereo ? 2 : 1;
  const std::size_t sample_bytes = coding.sixteen_bit ? 2 : 1;
  const std::size_t usable = data.size() / (sample_bytes * out.channels) * (sample_bytes * out.channels);
  out.samples.reserve(usable / sample_bytes);
  if (!coding.sixteen_bit) {
    // Unsigned 8-bit samples, 128 the silence level.
    for (std::size_t i = 0; i < usable; ++i) out.samples.push_back((data[i] - 128) / 128.0f);
    return out;
  }
  // Format 0 is read little-endian too, as players read it: the data of real movies is.
  for (std::size_t i = 0; i < usable; i += 2) out.samples.push_back(le16(&data[i]) * kFrom16);
  return out;
}

std::expected<DecodedSound, std::string> decode_adpcm(const SoundCoding& coding, SoundBytes data,
                                                      std::size_t max_frames, const std::atomic<bool>* stop) {
  DecodedSound out;
  out.rate = coded_rate(coding);
  out.channels = coding.stereo ? 2 : 1;
  swf::Reader r(data);
  const unsigned bits = r.read_ubits(2) + 2;
  if (!r.ok()) return std::unexpected("ADPCM data without its code size");
  std::array<AdpcmChannel, 2> channels;
  const unsigned header_bits = 22 * out.channels;  // the first sample (16 bits) and step index (6)
  // A packet starts with each channel's first sample as it is, then codes for the next 4095
  // sample frames; the last packet may end early. Fewer bits than a whole header are padding.
  for (std::size_t packet = 0; r.bits_remaining() >= header_bits && out.frames() < max_frames; ++packet) {
    if (packet % 16 == 15 && stop != nullptr && stop->load()) return std::unexpected("stopped");
    for (unsigned c = 0; c < out.channels; ++c) {
      channels[c].sample = r.read_sbits(16);
      channels[c].index = static_cast<std::int32_t>(r.read_ubits(6));
      out.samples.push_back(static_cast<float>(channels[c].sample) * kFrom16);
    }
    for (unsigned i = 1; i < kAdpcmPacketFrames && r.bits_remaining() >= bits * out.channels; ++i) {
      for (unsigned c = 0; c < out.channels; ++c) {
        out.samples.push_back(channels[c].next(r.read_ubits(bits), bits) * kFrom16);
      }
    }
  }
  return out;
}

namespace {

// The bits of an ADPCMSOUNDDATA after its 2-bit code size: packets of 4096 sample frames, each
// the first frame as a 22-bit header per channel, then a code per channel for each further one.
struct AdpcmLayout {
  std::uint64_t header = 0;                                  // bits of a packet's first frame
  std::uint64_t code = 0;                                    // bits of each further frame
  AdpcmLayout(const SoundCoding& coding, SoundBytes data) {  // data is not empty
    const std::uint64_t channels = coding.stereo ? 2 : 1;
    header = 22 * channels;
    code = ((data[0] >> 6) + 2) * channels;
  }
  std::uint64_t packet() const { return header + (kAdpcmPacketFrames - 1) * code; }
  // The bytes `frames` sample frames fill, the code size included.
  std::uint64_t bytes_for(std::uint64_t frames) const {
    const std::uint64_t packets = (frames + kAdpcmPacketFrames - 1) / kAdpcmPacketFrames;
    return (2 + packets * header + (frames - packets) * code + 7) / 8;
  }
};

// The sample frames an ADPCMSOUNDDATA holds, counted from its bits as decode_adpcm reads them.
std::uint64_t adpcm_frames(const SoundCoding& coding, SoundBytes data) {
  if (data.empty()) return 0;
  const AdpcmLayout layout(coding, data);
  std::uint64_t left = data.size() * 8 - 2;
  std::uint64_t frames = left / layout.packet() * kAdpcmPacketFrames;
  left %= layout.packet();
  if (left >= layout.header) frames += 1 + (left - layout.header) / layout.code;
  return frames;
}

// MP3SOUNDDATA: SeekSamples SI16 (the encoder's delay, dropped from the start), MP3 frames.
constexpr std::string_view kNoSeekSamples = "MP3 data without its seek samples";
std::size_t mp3_seek_frames(SoundBytes data) {
  const std::int16_t seek = static_cast<std::int16_t>(data[0] | data[1] << 8);
  return seek > 0 ? static_cast<std::size_t>(seek) : 0;
}

// The frames are fed a stretch at a time until enough samples are decoded.
DecodeResult decode_mp3_sound(SoundBytes data, std::size_t wanted_frames, const std::atomic<bool>* stop) {
  if (data.size() < 2) return std::unexpected(SoundDecodeError{std::string(kNoSeekSamples)});
  const std::size_t drop_frames = mp3_seek_frames(data);
  constexpr std::size_t kFeed = 64 * 1024;
  DecodedSound sound;
  Mp3Decoder decoder;
  for (std::size_t at = 2; at < data.size(); at += kFeed) {
    if (stop != nullptr && stop->load()) return std::unexpected(SoundDecodeError{"stopped"});
    if (auto decoded = decoder.decode(data.subspan(at, std::min(kFeed, data.size() - at)), sound); !decoded) {
      return std::unexpected(SoundDecodeError{decoded.error()});
    }
    if (sound.frames() > drop_frames && sound.frames() - drop_frames >= wanted_frames) break;
  }
  const std::size_t drop = std::min(drop_frames, sound.frames()) * sound.channels;
  sound.samples.erase(sound.samples.begin(), sound.samples.begin() + static_cast<std::ptrdiff_t>(drop));
  return sound;
}

}  // namespace

std::size_t adpcm_fewest(const SoundCoding& coding, SoundBytes data, std::size_t decoded) {
  if (decoded == 0 || data.empty()) return decoded;
  const AdpcmLayout layout(coding, data);
  std::size_t fewest = decoded;
  while (fewest > 1 && layout.bytes_for(fewest - 1) == data.size()) --fewest;
  return fewest;
}

std::optional<std::uint64_t> sound_frames(const SoundCoding& coding, SoundBytes data, std::uint32_t sample_count) {
  std::uint64_t frames = 0;
  switch (coding.format) {
    case SoundFormat::UncompressedNativeEndian:
    case SoundFormat::Uncompressed:
      frames = data.size() / ((coding.sixteen_bit ? 2 : 1) * (coding.stereo ? 2 : 1));
      break;
    case SoundFormat::Adpcm: frames = adpcm_frames(coding, data); break;
    case SoundFormat::Nellymoser16Khz:
    case SoundFormat::Nellymoser8Khz:
    case SoundFormat::Nellymoser: frames = data.size() / 64 * 256; break;
    default:
      if (sample_count == 0) return std::nullopt;
      return sample_count;
  }
  return sample_count > 0 ? std::min<std::uint64_t>(frames, sample_count) : frames;
}

DecodeResult decode_sound(const SoundCoding& coding, SoundBytes data, std::uint32_t sample_count,
                          const AppSettings& settings, std::size_t wanted_frames, const std::atomic<bool>* stop) {
  DecodedSound sound;
  switch (coding.format) {
    case SoundFormat::UncompressedNativeEndian:
    case SoundFormat::Uncompressed: {
      const std::size_t frame_bytes = (coding.sixteen_bit ? 2u : 1u) * (coding.stereo ? 2u : 1u);
      const std::size_t frames = std::min(data.size() / frame_bytes, wanted_frames);
      sound = decode_pcm(coding, data.first(frames * frame_bytes));
      break;
    }
    case SoundFormat::Adpcm: {
      auto adpcm = decode_adpcm(coding, data, wanted_frames, stop);
      if (!adpcm) return std::unexpected(SoundDecodeError{adpcm.error()});
      sound = std::move(*adpcm);
      break;
    }
    case SoundFormat::Mp3: {
      auto mp3 = decode_mp3_sound(data, wanted_frames, stop);
      if (!mp3) return mp3;
      sound = std::move(*mp3);
      break;
    }
    case SoundFormat::Nellymoser16Khz:
    case SoundFormat::Nellymoser8Khz:
    case SoundFormat::Nellymoser: {
      auto decoded = decode_with_ffmpeg(coding, sound_packets(data, wanted_frames), settings, stop);
      if (!decoded) return decoded;
      sound = std::move(*decoded);
      break;
    }
    case SoundFormat::Speex: {
      // The sound's data is one packet of frames.
      if (auto decoded = SpeexDecoder().decode(data, sound, wanted_frames); !decoded) {
        return std::unexpected(SoundDecodeError{decoded.error()});
      }
      break;
    }
    default: return std::unexpected(SoundDecodeError{"no decoder for this format"});
  }
  trim_to_count(sound, sample_count);
  return sound;
}

SoundPackets sound_packets(SoundBytes data, std::size_t wanted_frames) {
  // The decoder takes whole 64-byte blocks of 256 samples; packets of 16 blocks keep each
  // FFmpeg packet small. Only the blocks that hold the wanted samples are decoded.
  constexpr std::size_t kPacket = 64 * 16;
  if (wanted_frames < data.size() / 64 * 256) data = data.first((wanted_frames / 256 + 1) * 64);
  SoundPackets packets;
  for (std::size_t at = 0; at + 64 <= data.size(); at += kPacket) {
    packets.push_back(data.subspan(at, std::min(kPacket, (data.size() - at) / 64 * 64)));
  }
  return packets;
}

std::expected<SoundExtent, std::string> probe_sound_frames(const SoundCoding& coding, SoundBytes data,
                                                           std::uint64_t max_frames) {
  if (coding.format == SoundFormat::Speex) {
    auto frames = SpeexDecoder().count(data, max_frames);
    if (!frames) return std::unexpected(frames.error());
    return SoundExtent{*frames, coded_rate(coding)};
  }
  if (coding.format != SoundFormat::Mp3) return std::unexpected("no decoder for this format");
  // The seek samples are dropped from the decoded start, as decode_sound drops them.
  if (data.size() < 2) return std::unexpected(std::string(kNoSeekSamples));
  const std::uint64_t drop = mp3_seek_frames(data);
  auto length = Mp3Decoder().count(data.subspan(2),
                                   std::min(max_frames, std::numeric_limits<std::uint64_t>::max() - drop) + drop);
  if (!length) return length;
  length->frames -= std::min(drop, length->frames);
  return length;
}

void trim_to_count(DecodedSound& sound, std::uint32_t sample_count) {
  // The tag's count says how long the sound is at its own rate, which every reader answers at; a
  // coded format may pad past it.
  if (sample_count > 0 && sample_count < sound.frames())
    sound.samples.resize(std::size_t{sample_count} * sound.channels);
}

}  // namespace kestrel
