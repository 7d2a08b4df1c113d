// The WAV writer: a 16-bit PCM RIFF/WAVE file with a 44-byte header.

#include "base/handle.h"
#include "base/os_error.h"
#include "engine/media/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace kestrel {

namespace {

using File = Handle<std::FILE, std::fclose>;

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
  // NaN reads as silence; everything else is scaled, clamped (so a loud mix saturates instead of
  // wrapping) and cut toward zero.
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::trunc(std::clamp(double{x} * 32767.0, -32768.0, 32767.0)));
}

std::string mib_text(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// The file's folder must have room for the whole file before a byte of it is written, so a
// shortfall fails at once instead of after minutes of work. A folder whose space cannot be read
// is left to the writes to find out.
Status check_free_space(const std::filesystem::path& path, std::uint64_t file_bytes) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec || space.available >= file_bytes) return {};
  return std::unexpected(AppError::audio(
      fmt::format("{}: the WAV file needs {} in {}, {} are free", os_error_text({ENOSPC, std::system_category()}),
                  mib_text(file_bytes), folder.string(), mib_text(space.available))));
}

// A failed write names the cause first, then the folder, which tells which disk is full.
Status write_error(const std::filesystem::path& path) {
  return std::unexpected(AppError::audio(fmt::format(
      "{}: cannot write the WAV in {}", os_error_text({errno, std::system_category()}), path.parent_path().string())));
}

}  // namespace

Status check_wav_size(std::uint64_t sample_count) {
  // The header's 32-bit sizes cannot describe more data than this.
  constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - (kWavHeaderSize - 8);
  if (sample_count > kMaxDataBytes / 2) return std::unexpected(AppError::audio("Audio too long for a WAV file"));
  return {};
}

Status write_wav_stream(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t sample_rate,
                        std::uint64_t sample_count, const WavFill& fill) {
  KESTREL_TRY(check_wav_size(sample_count));
  const std::uint64_t data_bytes = sample_count * 2;
  KESTREL_TRY(check_free_space(path, kWavHeaderSize + data_bytes));

  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(AppError::io_errno());

  std::vector<std::uint8_t> bytes;
  bytes.reserve(kWavHeaderSize);
  put_tag(bytes, "RIFF");
  put_u32(bytes, static_cast<std::uint32_t>(36 + data_bytes));
  put_tag(bytes, "WAVE");
  put_tag(bytes, "fmt ");
  put_u32(bytes, 16);
  put_u16(bytes, 1);
  put_u16(bytes, channels);
  put_u32(bytes, sample_rate);
  put_u32(bytes, sample_rate * channels * 16 / 8);
  put_u16(bytes, static_cast<std::uint16_t>(channels * 16 / 8));
  put_u16(bytes, 16);
  put_tag(bytes, "data");
  put_u32(bytes, static_cast<std::uint32_t>(data_bytes));
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return write_error(path);

  // The samples are made and written in bounded chunks, so the file is never held in memory.
  constexpr std::size_t kChunkSamples = 96 * 1024;
  std::vector<float> chunk;
  for (std::uint64_t at = 0; at < sample_count; at += kChunkSamples) {
    chunk.assign(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSamples, sample_count - at)), 0.0f);
    KESTREL_TRY(fill(at, chunk));
    bytes.resize(chunk.size() * 2);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(to_pcm16(chunk[i]));
      bytes[2 * i] = static_cast<std::uint8_t>(v);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return write_error(path);
  }
  if (std::fclose(file.release()) != 0) return write_error(path);
  return {};
}

Status write_wav(const PcmAudio& audio, const std::filesystem::path& path) {
  return write_wav_stream(path, audio.channels, audio.sample_rate, audio.samples.size(),
                          [&audio](std::uint64_t at, std::span<float> out) -> Status {
                            std::copy_n(audio.samples.begin() + static_cast<std::ptrdiff_t>(at), out.size(),
                                        out.begin());
                            return {};
                          });
}

}  // namespace kestrel
