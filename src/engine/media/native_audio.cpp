// The native side of sound extraction: which movies have sound, the streamed sound of the root
// timeline as 16-bit PCM, and the WAV writer.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

#include "base/handle.h"
#include "engine/media/audio.h"
#include "swf/swf.h"

namespace kestrel {

namespace {

using File = Handle<std::FILE, std::fclose>;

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

Status write_error() { return std::unexpected(AppError::audio(os_error_text({errno, std::system_category()}))); }

}  // namespace

bool swf_has_sound(MovieBytes movie) {
  auto parsed = swf::read_movie(movie);
  if (!parsed) return false;
  for (const swf::Tag& tag : parsed->tags) {
    if (std::holds_alternative<swf::DefineSound>(tag) || std::holds_alternative<swf::SoundStreamHead>(tag)) {
      return true;
    }
  }
  return false;
}

Result<PcmAudio> collect_native_audio(MovieBytes movie) {
  auto body = swf::decompress(movie);
  if (!body) return std::unexpected(AppError::audio("Failed to decompress SWF: " + body.error()));
  // Parsing never fails: a damaged tag arrives as an unknown one and is passed over here.
  auto parsed = swf::parse_tags(body->body, body->header.version);

  PcmAudio audio;
  bool header_seen = false;
  std::vector<std::int16_t> pcm;
  for (const swf::Tag& tag : parsed.tags) {
    if (const auto* head = std::get_if<swf::SoundStreamHead>(&tag)) {
      // Only the playback format counts; the blocks are read as 16-bit PCM whatever the
      // stream format claims.
      audio.sample_rate = kRateForCode[head->playback_rate & 3];
      audio.channels = head->playback_type ? 2 : 1;
      header_seen = true;
    } else if (const auto* block = std::get_if<swf::SoundStreamBlock>(&tag)) {
      const std::size_t frame_bytes = 2u * audio.channels;
      if (!header_seen || block->data.size() < frame_bytes) continue;
      const std::size_t usable = block->data.size() / frame_bytes * frame_bytes;
      for (std::size_t i = 0; i < usable; i += 2) {
        pcm.push_back(static_cast<std::int16_t>(block->data[i] | (block->data[i + 1] << 8)));
      }
    }
  }
  if (pcm.empty()) return std::unexpected(AppError::audio("No audio data found in SWF"));

  audio.samples.reserve(pcm.size());
  for (std::int16_t s : pcm) audio.samples.push_back(static_cast<float>(s) / 32768.0f);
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
