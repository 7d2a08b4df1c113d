// Speex data for fixtures, coded by libspeex itself in its wide-band mode.

#include "support/sound_movies.h"

#include <speex/speex.h>

#include <algorithm>

namespace kestrel::test {

namespace {

// Codes 16-bit samples into Speex packets, with the encoder state and its bit buffer owned by one
// object that frees both and cannot be copied. The packet function runs a single encoder over the
// whole input, so its state carries across packets, while the bit buffer is reset for each one.
// The tag function asks for a packet large enough to hold all the frames and stores that one as
// its data.
struct SpeexEncoder {
  SpeexEncoder() : state(speex_encoder_init(&speex_wb_mode)) { speex_bits_init(&bits); }
  ~SpeexEncoder() {
    speex_bits_destroy(&bits);
    speex_encoder_destroy(state);
  }
  SpeexEncoder(const SpeexEncoder&) = delete;
  SpeexEncoder& operator=(const SpeexEncoder&) = delete;
  void* state;
  SpeexBits bits;
};

}  // namespace

std::vector<swf::Bytes> speex_packets(const std::vector<std::int16_t>& samples, std::size_t frames_per_packet,
                                      int quality) {
  SpeexEncoder enc;
  speex_encoder_ctl(enc.state, SPEEX_SET_QUALITY, &quality);
  std::vector<swf::Bytes> out;
  // Rounded up, so one sample past a frame boundary adds another frame.
  const std::size_t frames = (samples.size() + kSpeexFrameSamples - 1) / kSpeexFrameSamples;
  std::vector<spx_int16_t> frame(kSpeexFrameSamples);
  for (std::size_t first = 0; first < frames; first += frames_per_packet) {
    speex_bits_reset(&enc.bits);
    swf::Bytes packet;
    // Whole bytes are taken out after each frame, so the bits' own buffer stays small.
    const auto take = [&](bool all) {
      const std::size_t at = packet.size();
      // The packet grows by an upper bound first and is then trimmed to the bytes really written.
      packet.resize(at + static_cast<std::size_t>(speex_bits_nbytes(&enc.bits)));
      auto* into = reinterpret_cast<char*>(packet.data() + at);
      const int size = static_cast<int>(packet.size() - at);
      // The whole-byte write leaves the last few bits in the buffer, where the next frame
      // continues them. Only the final write flushes them.
      packet.resize(at + static_cast<std::size_t>(all ? speex_bits_write(&enc.bits, into, size)
                                                      : speex_bits_write_whole_bytes(&enc.bits, into, size)));
    };
    for (std::size_t f = first; f < std::min(frames, first + frames_per_packet); ++f) {
      std::fill(frame.begin(), frame.end(), 0);
      const std::size_t at = f * kSpeexFrameSamples;
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), std::min(kSpeexFrameSamples, samples.size() - at),
                  frame.begin());
      speex_encode_int(enc.state, frame.data(), &enc.bits);
      take(false);
    }
    speex_bits_insert_terminator(&enc.bits);
    take(true);
    out.push_back(std::move(packet));
  }
  return out;
}

swf::DefineSound speex_sound(std::uint16_t id, const std::vector<std::int16_t>& samples, std::uint32_t sample_count,
                             int quality) {
  swf::DefineSound s;
  s.id = id;
  s.format = 11;
  s.rate = 0;  // Speex is 16 kHz whatever the rate code; movies give 0
  s.size = 1;
  s.sample_count = sample_count;
  const auto packets =
      speex_packets(samples, std::max<std::size_t>(1, samples.size() / kSpeexFrameSamples + 1), quality);
  if (!packets.empty()) s.data = packets.front();
  return s;
}

}  // namespace kestrel::test
