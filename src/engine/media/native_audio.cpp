// The native side of sound extraction: which movies have sound, the streamed uncompressed sound
// of the root timeline as 16-bit PCM, and the WAV writer.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <variant>

#include "base/handle.h"
#include "base/log.h"
#include "engine/media/audio.h"
#include "swf/swf.h"

namespace kestrel {

namespace {

using File = Handle<std::FILE, std::fclose>;

constexpr const char* kTarget = "kestrel_lib::engine::audio";

constexpr std::uint32_t kRateForCode[4] = {5512, 11025, 22050, 44100};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&four)[5]) { out.insert(out.end(), four, four + 4); }

std::int16_t to_pcm16(float x) {
  // NaN reads as silence; everything else is scaled, clamped and cut toward zero.
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::trunc(std::clamp(double{x} * 32767.0, -32768.0, 32767.0)));
}

// How the blocks of an uncompressed stream are laid out.
struct StreamLayout {
  std::uint16_t channels;  // 1 or 2
  bool eight_bit;          // unsigned 8-bit samples, else signed 16-bit little-endian
};

// Formats 0 (uncompressed, in the byte order of the machine that made it, which for every
// player this format was written for is little-endian) and 3 (uncompressed little-endian) are
// PCM; every other format is compressed and has no layout here.
std::optional<StreamLayout> pcm_layout(const swf::SoundStreamHead& head) {
  if (head.stream_format != 0 && head.stream_format != 3) return std::nullopt;
  return StreamLayout{static_cast<std::uint16_t>(head.stream_type ? 2 : 1), head.stream_size == 0};
}

const char* sound_format_name(std::uint8_t format) {
  switch (format) {
    case 1: return "ADPCM";
    case 2: return "MP3";
    case 4: case 5: case 6: return "Nellymoser";
    case 11: return "Speex";
    default: return "unknown";
  }
}

// Appends the block's whole sample frames as 16-bit samples; a partial frame at its end is
// dropped. 8-bit samples (unsigned, 128 the silence level) are widened by the high byte.
void append_block(const StreamLayout& layout, std::span<const std::uint8_t> data, std::vector<std::int16_t>& pcm) {
  const std::size_t sample_bytes = layout.eight_bit ? 1 : 2;
  const std::size_t frame_bytes = sample_bytes * layout.channels;
  const std::size_t usable = data.size() / frame_bytes * frame_bytes;
  for (std::size_t i = 0; i < usable; i += sample_bytes) {
    if (layout.eight_bit) {
      pcm.push_back(static_cast<std::int16_t>((data[i] - 128) * 256));
    } else {
      pcm.push_back(static_cast<std::int16_t>(data[i] | (data[i + 1] << 8)));
    }
  }
}

Status write_error() { return std::unexpected(AppError::audio(os_error_text({errno, std::system_category()}))); }

}  // namespace

bool swf_has_sound(MovieBytes movie, const std::atomic<bool>* stop) {
  auto body = swf::decompress(movie, swf::kMaxDecompressedSize, stop);
  if (!body) return false;
  const swf::ParseResult parsed = swf::parse_tags(body->body, body->header.version);
  for (const swf::Tag& tag : parsed.tags) {
    if (std::holds_alternative<swf::DefineSound>(tag) || std::holds_alternative<swf::SoundStreamHead>(tag)) {
      return true;
    }
  }
  return false;
}

Result<PcmAudio> collect_native_audio(MovieBytes movie, const std::atomic<bool>* stop) {
  auto body = swf::decompress(movie, swf::kMaxDecompressedSize, stop);
  if (!body) return std::unexpected(AppError::audio("Failed to decompress SWF: " + body.error()));
  // Parsing never fails: a damaged tag arrives as an unknown one and is passed over here.
  auto parsed = swf::parse_tags(body->body, body->header.version);

  // Each stream header starts a run of blocks in its own layout; the file takes the last
  // header's rate and the widest channel count, so mono runs are duplicated into stereo.
  struct Run {
    std::uint16_t channels;
    std::vector<std::int16_t> pcm;  // interleaved by the run's own channel count
  };
  std::vector<Run> runs;
  PcmAudio audio;
  std::optional<StreamLayout> layout;  // none before a header and for a compressed stream
  for (const swf::Tag& tag : parsed.tags) {
    if (const auto* head = std::get_if<swf::SoundStreamHead>(&tag)) {
      layout = pcm_layout(*head);
      audio.sample_rate = kRateForCode[head->stream_rate & 3];
      if (!layout) {
        log::info(kTarget, "[Audio] Native decoder skips the {} sound stream (only uncompressed PCM is read)",
                  sound_format_name(head->stream_format));
        continue;
      }
      runs.push_back(Run{layout->channels, {}});
    } else if (const auto* block = std::get_if<swf::SoundStreamBlock>(&tag)) {
      if (layout) append_block(*layout, block->data, runs.back().pcm);
    }
  }

  std::uint16_t channels = 1;
  std::size_t total = 0;
  for (const Run& run : runs) {
    if (run.pcm.empty()) continue;
    channels = std::max(channels, run.channels);
    total += run.pcm.size();
  }
  if (total == 0) return std::unexpected(AppError::audio("No audio data found in SWF"));

  audio.channels = channels;
  audio.samples.reserve(channels == 2 ? total * 2 : total);
  for (const Run& run : runs) {
    for (std::int16_t s : run.pcm) {
      const float value = static_cast<float>(s) / 32768.0f;
      audio.samples.push_back(value);
      if (run.channels < channels) audio.samples.push_back(value);
    }
  }
  audio.bits_per_sample = 16;
  return audio;
}

Status write_wav(const PcmAudio& audio, const std::filesystem::path& path) {
  // The header's 32-bit sizes cannot describe more data than this.
  constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - (kWavHeaderSize - 8);
  const std::uint64_t data_bytes = std::uint64_t{audio.samples.size()} * 2;
  if (data_bytes > kMaxDataBytes) {
    return std::unexpected(AppError::audio("Audio too long for a WAV file"));
  }

  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(AppError::io_errno());

  const std::uint32_t channels = audio.channels;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kWavHeaderSize);
  put_tag(bytes, "RIFF");
  put_u32(bytes, static_cast<std::uint32_t>(36 + data_bytes));
  put_tag(bytes, "WAVE");
  put_tag(bytes, "fmt ");
  put_u32(bytes, 16);
  put_u16(bytes, 1);
  put_u16(bytes, audio.channels);
  put_u32(bytes, audio.sample_rate);
  put_u32(bytes, audio.sample_rate * channels * 16 / 8);
  put_u16(bytes, static_cast<std::uint16_t>(channels * 16 / 8));
  put_u16(bytes, 16);
  put_tag(bytes, "data");
  put_u32(bytes, static_cast<std::uint32_t>(data_bytes));
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return write_error();

  // The samples go out in bounded chunks, so the file is never held twice in memory.
  constexpr std::size_t kChunkSamples = 64 * 1024;
  for (std::size_t at = 0; at < audio.samples.size(); at += kChunkSamples) {
    const std::size_t end = std::min(audio.samples.size(), at + kChunkSamples);
    bytes.clear();
    for (std::size_t i = at; i < end; ++i) put_u16(bytes, static_cast<std::uint16_t>(to_pcm16(audio.samples[i])));
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return write_error();
  }
  if (std::fclose(file.release()) != 0) return write_error();
  return {};
}

}  // namespace kestrel
