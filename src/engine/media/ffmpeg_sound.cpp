// Nellymoser and Speex through FFmpeg: the packets go into a small FLV file (the container whose
// audio codes are the movie's own), and FFmpeg answers 48 kHz stereo float samples on its
// standard output.

#include <cstring>

#include "base/os_error.h"
#include "base/utf8.h"
#include "engine/media/encoder.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_run.h"
#include "engine/media/sound_decode.h"
#include "platform/temp_file.h"

namespace kestrel {

namespace {

// Coded data beyond this (about 25 minutes of Nellymoser) is refused: FFmpeg answers 48 kHz
// stereo floats, some 35 times its size, and the answer is held whole.
constexpr std::size_t kMaxCodedBytes = 8u * 1024 * 1024;

void put_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Samples one packet holds, for the packet's time stamp: Nellymoser codes 256 samples in every
// 64 bytes; a Speex sound is one packet.
std::uint64_t packet_samples(const SoundCoding& coding, SoundBytes packet) {
  return coding.format == 11 ? 0 : packet.size() / 64 * 256;
}

// FLV: the file header, then per packet an audio tag (type 8, size, time stamp in ms, stream 0,
// the audio flag byte, the packet) followed by the size of the tag just written.
std::vector<std::uint8_t> flv_file(const SoundCoding& coding, std::span<const SoundBytes> packets) {
  std::vector<std::uint8_t> out = {'F', 'L', 'V', 1, 0x04};
  put_be(out, 9, 4);
  put_be(out, 0, 4);
  const auto flags = static_cast<std::uint8_t>(coding.format << 4 | (coding.rate_code & 3) << 2 |
                                               (coding.sixteen_bit ? 2 : 0) | (coding.stereo ? 1 : 0));
  std::uint64_t samples = 0;
  for (SoundBytes packet : packets) {
    const auto size = static_cast<std::uint32_t>(packet.size() + 1);
    const auto ms = static_cast<std::uint32_t>(samples * 1000 / coded_rate(coding));
    out.push_back(8);
    put_be(out, size, 3);
    put_be(out, ms & 0xFFFFFF, 3);
    out.push_back(static_cast<std::uint8_t>(ms >> 24));
    put_be(out, 0, 3);
    out.push_back(flags);
    out.insert(out.end(), packet.begin(), packet.end());
    put_be(out, size + 11, 4);
    samples += packet_samples(coding, packet);
  }
  return out;
}

DecodeResult decode_one(const SoundCoding& coding, std::span<const SoundBytes> packets, const AppSettings& settings,
                        const std::atomic<bool>* stop) {
  const std::uint32_t rate = coded_rate(coding);
  const std::uint16_t channels = coding.stereo ? 2 : 1;
  std::size_t total = 0;
  for (SoundBytes packet : packets) total += packet.size();
  if (total == 0) return DecodedSound{.samples = {}, .rate = rate, .channels = channels};
  if (total > kMaxCodedBytes) return std::unexpected(SoundDecodeError{"sound data too large"});

  const auto flv = flv_file(coding, packets);
  auto file = platform::TempFile::write("kestrel_audio_", ".flv", std::as_bytes(std::span(flv)));
  if (!file) return std::unexpected(SoundDecodeError{"cannot write its packets: " + os_error_text(file.error()), true});
  std::vector<std::string> args = {"-v", "error", "-f", "flv"};
  // A Speex sound is one packet of many frames; libspeex's decoder goes on through what is left of
  // a packet, FFmpeg's own stops after its first frame.
  if (coding.format == 11) args.insert(args.end(), {"-c:a", "libspeex"});
  args.insert(args.end(), {"-i", ffmpeg_path_arg(file->path()), "-vn", "-f", "f32le", "-acodec", "pcm_f32le", "-ar",
                           std::to_string(rate), "-ac", std::to_string(channels), "-"});
  auto run = run_ffmpeg(settings, std::move(args), stop, true);
  if (!run) return std::unexpected(SoundDecodeError{"Failed to run ffmpeg: " + os_error_text(run.error()), true});
  if (run->stopped) return std::unexpected(SoundDecodeError{std::string(kCancelledByUser), true});
  if (!run->status.success()) {
    const std::string err(trim_ascii_space(utf8_lossy(run->stderr_bytes)));
    return std::unexpected(SoundDecodeError{"ffmpeg could not decode it: " + (err.empty() ? exit_status_text(run->status) : err),
                                            run->status.signal().has_value()});
  }
  DecodedSound out{.samples = {}, .rate = rate, .channels = channels};
  const std::string& bytes = run->stdout_bytes;
  out.samples.resize(bytes.size() / (channels * sizeof(float)) * channels);
  if (!out.samples.empty()) std::memcpy(out.samples.data(), bytes.data(), out.samples.size() * sizeof(float));
  return out;
}

}  // namespace

DecodeResult decode_with_ffmpeg(const SoundCoding& coding, std::span<const SoundBytes> packets,
                                const AppSettings& settings, const std::atomic<bool>* stop) {
  const SoundPackets sound(packets.begin(), packets.end());
  return std::move(decode_many_with_ffmpeg(coding, std::span(&sound, 1), settings, stop).front());
}

std::vector<DecodeResult> decode_many_with_ffmpeg(const SoundCoding& coding, std::span<const SoundPackets> sounds,
                                                  const AppSettings& settings, const std::atomic<bool>* stop) {
  std::vector<DecodeResult> out;
  out.reserve(sounds.size());
  for (const SoundPackets& sound : sounds) out.push_back(decode_one(coding, sound, settings, stop));
  return out;
}

}  // namespace kestrel
