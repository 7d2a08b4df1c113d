// Speex data through libspeex's wide-band decoder. A packet (a DefineSound's data, or one
// stream block) holds 20 ms frames packed one after another, as many as its bits hold and no
// count of them anywhere, so frames are decoded until the bits are used up. The data is handed
// to libspeex a stretch at a time, so a long sound costs no copy of itself and the reader's bit
// count (an int in libspeex) never nears its limit.

#include "engine/media/sound_decode.h"

#include <fmt/format.h>
#include <speex/speex.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

namespace kestrel {

namespace {

// The reader is topped up to this many bits before each frame while the packet has more: well
// over the largest frame (under 1 000 bits), so a frame is read whole unless the packet ends.
constexpr int kLookBits = 16 * 1024;
constexpr std::size_t kFeedBytes = 64 * 1024;

}  // namespace

struct SpeexDecoder::State {
  State() : decoder(speex_decoder_init(&speex_wb_mode)) { speex_bits_init(&bits); }
  ~State() {
    speex_bits_destroy(&bits);
    if (decoder != nullptr) speex_decoder_destroy(decoder);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Decodes the frames of `packet` in turn, handing each to `take` (320 samples at 16 kHz),
  // until the bits are used up or `take` answers false. A terminator ends the frames of its
  // byte; decoding goes on at the next whole byte. A frame cut short by the packet's end is not
  // handed on. Corrupt data answers an error naming the frame.
  template <class Take>
  std::expected<void, std::string> frames(SoundBytes packet, Take&& take) {
    if (decoder == nullptr) return std::unexpected("the Speex decoder could not be made");
    speex_bits_reset(&bits);
    std::size_t fed = 0;
    std::uint64_t decoded = 0;
    std::uint64_t ended_at = std::numeric_limits<std::uint64_t>::max();  // the bit where decoding last ended
    for (;;) {
      while (fed < packet.size() && speex_bits_remaining(&bits) < kLookBits) {
        const std::size_t n = std::min(kFeedBytes, packet.size() - fed);
        speex_bits_read_whole_bytes(&bits, reinterpret_cast<const char*>(packet.data() + fed), static_cast<int>(n));
        fed += n;
      }
      skip_padding();
      const int status = speex_decode(decoder, &bits, frame.data());
      const int left = speex_bits_remaining(&bits);
      if (status == 0) {
        if (left < 0) return {};  // the frame ran past the data
        ++decoded;
        if (!take(std::span<const float>(frame))) return {};
        continue;
      }
      if (status == -1) {
        // The data ended, or a terminator did: the rest of its byte is padding. The reader holds
        // whole bytes, so what is left of the current one is the remainder of the bits left. A
        // terminator is read, so each one moves on; an end that reads nothing is the end.
        const std::uint64_t at = fed * 8 - static_cast<std::uint64_t>(std::max(left, 0));
        if (left < 0 || at == ended_at) return {};
        ended_at = at;
        const int padding = left % 8;
        if (left - padding < 8 && fed == packet.size()) return {};
        speex_bits_advance(&bits, padding);
        continue;
      }
      return std::unexpected(fmt::format("corrupt Speex data at {:.2f} s", decoded * 0.02));
    }
  }

  // An encoder fills the last byte of a packet with a 0 and then 1s. Data made of packets joined
  // in one piece (FFmpeg's encoder writes a packet a frame) has that filling between two frames:
  // it is passed over where the bits read in place would begin no frame, that is where the 4
  // mode bits after a frame's leading 0 give a mode above 8 (a terminator, or in-band data that
  // a sound's encoder does not write). A 0 and one 1 before a frame of mode 0 to 3, or a lone 0,
  // read as a frame in place as well, so they are left to the decoder.
  void skip_padding() {
    const int left = speex_bits_remaining(&bits);
    const int pad = left % 8;  // bits to the next whole byte: the reader holds whole bytes
    if (pad == 0 || left < pad + 4) return;
    const unsigned ahead = speex_bits_peek_unsigned(&bits, pad + 4);
    const unsigned fill = ahead >> 4;
    const unsigned mode = ahead >> (pad - 1) & 0xF;
    if (fill == (1u << (pad - 1)) - 1 && mode > 8) speex_bits_advance(&bits, pad);
  }

  void* decoder;
  SpeexBits bits;
  std::array<float, kSpeexFrameSamples> frame{};
};

SpeexDecoder::SpeexDecoder() : state_(std::make_unique<State>()) {}
SpeexDecoder::~SpeexDecoder() = default;
SpeexDecoder::SpeexDecoder(SpeexDecoder&&) noexcept = default;
SpeexDecoder& SpeexDecoder::operator=(SpeexDecoder&&) noexcept = default;

std::expected<std::size_t, std::string> SpeexDecoder::decode(SoundBytes packet, DecodedSound& out,
                                                             std::size_t max_frames) {
  out.rate = kSpeexRate;
  out.channels = 1;
  const std::size_t before = out.frames();
  if (before >= max_frames) return 0;
  auto done = state_->frames(packet, [&](std::span<const float> frame) {
    const std::size_t keep = std::min(frame.size(), max_frames - out.frames());
    for (std::size_t i = 0; i < keep; ++i) out.samples.push_back(frame[i] * kFrom16);
    return out.frames() < max_frames;
  });
  if (!done) return std::unexpected(done.error());
  return out.frames() - before;
}

std::expected<std::uint64_t, std::string> SpeexDecoder::count(SoundBytes packet, std::uint64_t max_frames) {
  std::uint64_t frames = 0;
  auto done = state_->frames(packet, [&](std::span<const float> frame) {
    frames = std::min(max_frames, frames + frame.size());
    return frames < max_frames;
  });
  if (!done) return std::unexpected(done.error());
  return frames;
}

}  // namespace kestrel
