// Nellymoser through FFmpeg: the packets go into a small FLV file (the container whose audio
// codes are the movie's own), and FFmpeg answers float samples at the coding's own rate and
// channel count on its standard output, read whole as they come.
//
// Nellymoser codes every whole 64-byte block of a packet as 256 samples, so the sounds of one
// coding share a file and the answer is cut back into sounds by their block counts. A block's
// end overlaps the next block's start; a block of zeros (which decodes to silence) between two
// sounds keeps the end of one out of the start of the next, and its samples are passed over.

#include "base/os_error.h"
#include "base/utf8.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_failure.h"
#include "engine/media/ffmpeg_run.h"
#include "engine/media/sound_decode.h"
#include "model/app_error.h"
#include "platform/temp_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace kestrel {

namespace {

// One run's FLV file, its framing included, stays within this (about 17 minutes of Nellymoser
// at 8 kHz); more material takes more runs, and a sound whose own file is larger is refused.
constexpr std::size_t kMaxFileBytes = 8u * 1024 * 1024;
constexpr std::size_t kFileHeaderBytes = 13;     // signature, version, flags, header size, first back size
constexpr std::size_t kPacketFramingBytes = 16;  // tag header, the audio flag byte, back size

constexpr std::size_t kNellyBlockBytes = 64;
constexpr std::uint64_t kNellyBlockSamples = 256;

std::uint16_t channel_count(const SoundCoding& coding) { return coding.stereo ? 2 : 1; }

void put_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The sample frames a Nellymoser packet decodes to: a remainder short of a block is not coded.
std::uint64_t nelly_frames(SoundBytes packet) { return packet.size() / kNellyBlockBytes * kNellyBlockSamples; }

std::uint64_t framed_bytes(const SoundPackets& sound) {
  std::uint64_t bytes = 0;
  for (SoundBytes packet : sound) bytes += packet.size() + kPacketFramingBytes;
  return bytes;
}

bool is_empty(const SoundPackets& sound) {
  return std::ranges::all_of(sound, [](SoundBytes packet) { return packet.empty(); });
}

// The sample frames FFmpeg answers for a sound, exactly.
std::uint64_t most_frames(const SoundPackets& sound) {
  std::uint64_t frames = 0;
  for (SoundBytes packet : sound) frames += nelly_frames(packet);
  return frames;
}

// FLV: the file header, then per packet an audio tag (type 8, size, time stamp in ms, stream 0,
// the audio flag byte, the packet) followed by the size of the tag just written. Packets are
// stamped with the time their samples begin.
std::vector<std::uint8_t> flv_file(const SoundCoding& coding, std::span<const SoundPackets> sounds) {
  std::vector<std::uint8_t> out = {'F', 'L', 'V', 1, 0x04};
  put_be(out, 9, 4);
  put_be(out, 0, 4);
  const auto flags = static_cast<std::uint8_t>(coding.format << 4 | (coding.rate_code & 3) << 2 |
                                               (coding.sixteen_bit ? 2 : 0) | (coding.stereo ? 1 : 0));
  std::uint64_t samples = 0;
  for (const SoundPackets& sound : sounds) {
    for (SoundBytes packet : sound) {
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
      samples += nelly_frames(packet);
    }
  }
  return out;
}

SoundDecodeError system_error(std::string text) { return SoundDecodeError{std::move(text), true}; }
SoundDecodeError cancelled() { return system_error(std::string(kCancelledByUser)); }

// Reads FFmpeg's whole answer straight into the sounds' samples in turn, each up to its most
// (`most`, in samples). An answer longer than all of them is an error, never cut short unsaid.
std::optional<SoundDecodeError> read_answer(platform::PipeReader& pipe, std::vector<DecodedSound>& sounds,
                                            std::span<const std::uint64_t> most, const std::atomic<bool>* stop) {
  std::vector<std::uint64_t> have(sounds.size(), 0);  // bytes read into each sound
  std::size_t at = 0;
  std::byte beyond[4096];
  for (;;) {
    while (at < sounds.size() && have[at] == most[at] * sizeof(float)) ++at;
    std::span<std::byte> into(beyond);
    if (at < sounds.size()) {
      std::vector<float>& samples = sounds[at].samples;
      const std::uint64_t end = most[at] * sizeof(float);
      if (samples.size() * sizeof(float) < end) samples.resize((end + sizeof(float) - 1) / sizeof(float));
      into = std::as_writable_bytes(std::span(samples)).subspan(have[at], end - have[at]);
    }
    auto n = pipe.read(into, stop);
    if (!n) {
      if (n.error() == std::errc::operation_canceled) return cancelled();
      return system_error("cannot read ffmpeg's answer: " + os_error_text(n.error()));
    }
    if (*n == 0) break;
    if (at == sounds.size()) return SoundDecodeError{"ffmpeg answered more samples than the sound holds"};
    have[at] += *n;
  }
  for (std::size_t i = 0; i < sounds.size(); ++i) {
    const std::uint64_t frames = have[i] / (sizeof(float) * sounds[i].channels);
    sounds[i].samples.resize(static_cast<std::size_t>(frames * sounds[i].channels));
    sounds[i].samples.shrink_to_fit();
  }
  return std::nullopt;
}

constexpr std::uint8_t kSilentBlock[kNellyBlockBytes] = {};

// One FFmpeg run over sounds of one coding: their samples, or the run's failure.
std::expected<std::vector<DecodedSound>, SoundDecodeError> run_once(const SoundCoding& coding,
                                                                    std::span<const SoundPackets> asked,
                                                                    const AppSettings& settings,
                                                                    const std::atomic<bool>* stop) {
  const std::uint32_t rate = coded_rate(coding);
  const std::uint16_t channels = channel_count(coding);
  // The sounds with a silent block between each two.
  std::vector<SoundPackets> sounds;
  for (const SoundPackets& sound : asked) {
    if (!sounds.empty()) sounds.push_back({SoundBytes(kSilentBlock)});
    sounds.push_back(sound);
  }
  std::vector<std::uint64_t> most;
  std::vector<DecodedSound> out;
  for (const SoundPackets& sound : sounds) {
    most.push_back(most_frames(sound) * channels);
    out.push_back(DecodedSound{.samples = {}, .rate = rate, .channels = channels});
    // The answer is known to the sample; it is taken at once, or not at all.
    out.back().samples.reserve(static_cast<std::size_t>(most.back()));
  }

  const auto flv = flv_file(coding, sounds);
  auto file = platform::TempFile::write("kestrel_audio_", ".flv", std::as_bytes(std::span(flv)));
  if (!file) return std::unexpected(system_error("cannot write its packets: " + os_error_text(file.error())));
  std::vector<std::string> args = {"-v", "error", "-f", "flv", "-i", ffmpeg_path_arg(file->path()), "-vn"};
  args.insert(args.end(), {"-f", "f32le", "-acodec", "pcm_f32le", "-ar", std::to_string(rate), "-ac",
                           std::to_string(channels), "-"});
  auto run = start_ffmpeg_reading(settings, std::move(args));
  if (!run) return std::unexpected(system_error("Failed to run ffmpeg: " + os_error_text(run.error())));
  platform::PipeReader pipe = run->take_output();
  std::optional<SoundDecodeError> failed = read_answer(pipe, out, most, stop);
  pipe.close();  // an FFmpeg still writing sees the end of its reader and stops
  // A failed read (a cancel) leaves FFmpeg running: the wait kills and reaps it.
  const std::atomic<bool> kill_now{true};
  auto ended = run->wait(failed ? &kill_now : stop);
  if (stop != nullptr && stop->load()) return std::unexpected(cancelled());
  if (failed) return std::unexpected(*failed);
  if (!ended) return std::unexpected(system_error("Failed to run ffmpeg: " + os_error_text(ended.error())));
  if (!ended->status.success()) {
    const std::string err(trim_ascii_space(utf8_lossy(ended->stderr_bytes)));
    // FFmpeg ended by a signal was killed from outside: the sounds themselves may be fine.
    return std::unexpected(
        SoundDecodeError{"ffmpeg could not decode it: " + (err.empty() ? exit_status_text(ended->status) : err),
                         ended->status.signal().has_value()});
  }
  std::vector<DecodedSound> answers;
  for (std::size_t i = 0; i < out.size(); i += 2) answers.push_back(std::move(out[i]));
  return answers;
}

// Sounds that share a run take at most this many: the FLV file within its size, and the groups
// in the order given.
std::vector<std::span<const SoundPackets>> run_groups(std::span<const SoundPackets> sounds) {
  std::vector<std::span<const SoundPackets>> groups;
  std::size_t first = 0;
  std::uint64_t bytes = kFileHeaderBytes;
  for (std::size_t i = 0; i < sounds.size(); ++i) {
    const std::uint64_t own = framed_bytes(sounds[i]);
    const std::uint64_t between = i > first ? kNellyBlockBytes + kPacketFramingBytes : 0;  // the silent block
    if (i > first && bytes + between + own > kMaxFileBytes) {
      groups.push_back(sounds.subspan(first, i - first));
      first = i;
      bytes = kFileHeaderBytes;
    } else {
      bytes += between;
    }
    bytes += own;
  }
  if (first < sounds.size()) groups.push_back(sounds.subspan(first));
  return groups;
}

// Decodes a group of sounds into `answers` (one per sound). The answer is cut into sounds by
// their lengths, so a joint answer must hold them to the sample; one that does not, or a failure
// that is not the run's own, is asked again in halves, which finds the sounds at fault in a few
// runs more.
void decode_group(const SoundCoding& coding, std::span<const SoundPackets> group, std::span<DecodeResult*> answers,
                  const AppSettings& settings, const std::atomic<bool>* stop) {
  auto run = run_once(coding, group, settings, stop);
  const bool whole =
      run && (group.size() == 1 || std::ranges::equal(*run, group, [&](const DecodedSound& s, const SoundPackets& p) {
                return s.samples.size() == most_frames(p) * s.channels;
              }));
  if (whole) {
    for (std::size_t k = 0; k < group.size(); ++k) *answers[k] = std::move((*run)[k]);
  } else if (group.size() == 1 || run.error().system) {
    for (DecodeResult* answer : answers) *answer = std::unexpected(run.error());
  } else {
    const std::size_t half = group.size() / 2;
    decode_group(coding, group.first(half), answers.first(half), settings, stop);
    decode_group(coding, group.subspan(half), answers.subspan(half), settings, stop);
  }
}

}  // namespace

DecodeResult decode_with_ffmpeg(const SoundCoding& coding, std::span<const SoundBytes> packets,
                                const AppSettings& settings, const std::atomic<bool>* stop) {
  const SoundPackets sound(packets.begin(), packets.end());
  return std::move(decode_many_with_ffmpeg(coding, std::span(&sound, 1), settings, stop).front());
}

std::vector<DecodeResult> decode_many_with_ffmpeg(const SoundCoding& coding, std::span<const SoundPackets> sounds,
                                                  const AppSettings& settings, const std::atomic<bool>* stop) {
  const DecodedSound none{.samples = {}, .rate = coded_rate(coding), .channels = channel_count(coding)};
  std::vector<DecodeResult> answers(sounds.size(), DecodeResult(none));
  // The sounds that take a run: those with data, within a run's file.
  std::vector<SoundPackets> asked;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < sounds.size(); ++i) {
    if (is_empty(sounds[i])) continue;
    if (kFileHeaderBytes + framed_bytes(sounds[i]) > kMaxFileBytes) {
      answers[i] = std::unexpected(SoundDecodeError{"sound data too large"});
      continue;
    }
    asked.push_back(sounds[i]);
    index.push_back(i);
  }

  std::vector<DecodeResult*> slots;
  for (std::size_t i : index) slots.push_back(&answers[i]);
  std::size_t done = 0;  // sounds of `asked` answered
  try {
    for (std::span<const SoundPackets> group : run_groups(asked)) {
      if (stop != nullptr && stop->load()) break;
      decode_group(coding, group, std::span(slots).subspan(done, group.size()), settings, stop);
      done += group.size();
    }
    if (done < asked.size()) {
      for (std::size_t k = done; k < asked.size(); ++k) *slots[k] = std::unexpected(cancelled());
    }
  } catch (const std::bad_alloc&) {
    for (std::size_t k = done; k < asked.size(); ++k)
      *slots[k] = std::unexpected(system_error("out of memory for its samples"));
  }
  return answers;
}

}  // namespace kestrel
