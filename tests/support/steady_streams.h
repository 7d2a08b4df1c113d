#pragma once
// Steady-tone sound streams and what is measured on their tracks. A 440 Hz tone is streamed in
// every frame's block, coded as uncompressed PCM, ADPCM (coded here), MP3 or Nellymoser (coded by
// the real FFmpeg) or Speex (libspeex), with blocks that hold a fractional number of samples per frame as encoders lay
// them: each block the samples up to its frame's end rounded down (whole 256-sample units for
// Nellymoser), or the header's constant count. Near the end the tone stops, and a marker tone
// starts with the data of a known block, so the track shows where that block is heard.

#include "swf/swf.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel::test {

struct SteadyStream {
  std::string name;
  std::uint8_t format = 3;  // 3 PCM, 1 ADPCM, 2 MP3, 6 Nellymoser (5 at 8 kHz, 4 at 16 kHz), 11 Speex
  std::uint32_t rate = 22050;
  std::uint16_t frame_rate = 24 * 256;  // 8.8 fixed point
  bool stereo = false;
  unsigned bits = 16;                // PCM 8 or 16; ADPCM 2 to 5
  std::uint16_t constant_count = 0;  // every block holds this many samples (0: up to its frame's end)
  // The frames a second the blocks were counted at, when not the movie's (its header holds the
  // rate to 1/256: 29.97 fps is kept as 29.96875).
  double counted_rate = 0;
};

struct SteadyMovie {
  swf::Bytes movie;
  double seconds = 0;      // the movie's length
  double tone_end = 0;     // where the steady tone stops (its frame's time)
  double marker = 0;       // the frame time of the block whose data starts the marker tone
  std::uint32_t rate = 0;  // the coded rate
};

// A movie of about `seconds` holding `stream`, built in `dir` (FFmpeg's files for Nellymoser).
// The steady tone plays to about one second before the end, then half a second of silent
// blocks, then the marker tone to the end.
SteadyMovie steady_stream_movie(const SteadyStream& stream, double seconds, const std::filesystem::path& dir);

// The rows the tests and the bench measure: PCM, ADPCM, MP3 and Nellymoser at fractional samples
// per frame, both block rules.
std::vector<SteadyStream> steady_stream_rows();

// An ADPCM coder of a stream's blocks: each call is the ADPCMSOUNDDATA of `samples` (interleaved
// when stereo) with `bits` bits a code, in packets of 4096 sample frames, the last one short, its
// last byte padded with zero bits. Each packet's header carries the step index the coder has
// reached, as an encoder carries it from block to block.
class AdpcmCoder {
 public:
  AdpcmCoder(unsigned bits, bool stereo) : bits_(bits), stereo_(stereo) {}
  swf::Bytes code(const std::vector<std::int16_t>& samples);

 private:
  unsigned bits_;
  bool stereo_;
  std::int32_t index_[2] = {0, 0};
};

// What a track (`samples` at `rate`) of a steady tone of `frequency` sounds like between `from`
// and `to` seconds.
struct SteadyMeasure {
  std::size_t dropouts = 0;  // stretches of at least 0.25 ms where the tone falls silent
  double longest_dropout_ms = 0;
  // The largest departure from a sine fitted to each 5 ms (full scale 1): a seam's click or
  // step; the coding's own noise sets its floor.
  double worst_seam = 0;
};
SteadyMeasure measure_steady(const std::vector<std::int16_t>& samples, double rate, double from, double to,
                             double frequency = 440.0);

// The track (left channel at 48 kHz) of a steady stream movie measured: the steady stretch, where
// the tone starts (the coding's delay) and where the marker is heard against its frame's time,
// the coding's delay taken off (seconds; NaN when a tone is not heard).
struct SteadyTrack {
  SteadyMeasure steady;
  double start = 0;
  double marker_offset = 0;
};
SteadyTrack measure_steady_track(const std::vector<std::int16_t>& left, const SteadyMovie& movie);

}  // namespace kestrel::test
