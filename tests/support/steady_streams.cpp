/*
 * Makes movies whose sound stream is one steady tone cut into a block per movie frame, and
 * measures how evenly the decoded tone plays. A table row fixes the coding, the rates and the
 * channels; from it the movie function computes block boundaries, synthesizes the tone, a silence
 * and a marker tone, codes the signal and spreads it over the blocks. The boundaries come from one
 * function of the frame number, so rounding does not add up from block to block. The measures look
 * for dropouts and seams in the tone, and for drift at the marker.
 */
#include "support/steady_streams.h"

#include "engine/media/adpcm_channel.h"
#include "support/sound_movies.h"
#include "support/swf_bit_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>

namespace kestrel::test {

namespace {

constexpr double kTone = 440.0;
constexpr double kLevel = 16000.0;  // about half of full scale, as tone() makes it

// Rates outside the three listed give 3, which covers 44100 but also 8000 and 16000. For the
// Nellymoser and Speex streams the header's rate code is set again once the data has been coded.
std::uint8_t rate_code(std::uint32_t rate) {
  switch (rate) {
    case 5512: return 0;
    case 11025: return 1;
    case 22050: return 2;
    default: return 3;
  }
}

// Writes a mono 16-bit file, which suits its callers: the rows coded through a WAV file are all
// mono.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.put(static_cast<char>(v));
    out.put(static_cast<char>(v >> 8));
  };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes of the 44-byte header: 1000 samples give 2036.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  const auto data = pcm_bytes(samples);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The frames of an MP3 file (MPEG 1 or 2 Layer III), by their headers' lengths.
std::vector<swf::Bytes> mp3_frames(const swf::Bytes& mp3) {
  // Layer III bit rates (kbit/s) by index, MPEG 1 and MPEG 2 / 2.5; MPEG 1 sample rates.
  static const std::array<std::array<int, 16>, 2> kBitrates = {{
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
  }};
  static const std::array<int, 3> kRates1 = {44100, 48000, 32000};
  std::vector<swf::Bytes> out;
  for (std::size_t at = 0; at + 4 <= mp3.size();) {
    // A frame starts with eleven set bits. Anything else is passed over a byte at a time until the
    // next such pattern.
    if (mp3[at] != 0xFF || (mp3[at + 1] & 0xE0) != 0xE0) {
      ++at;
      continue;
    }
    const int version = mp3[at + 1] >> 3 & 3;  // 3 MPEG 1, 2 MPEG 2, 0 MPEG 2.5
    const int bitrate = kBitrates[version == 3 ? 0 : 1][mp3[at + 2] >> 4];
    const int rate_index = mp3[at + 2] >> 2 & 3;
    // These values have no computable length, so the match is taken for chance and the search goes
    // on from the next byte. The check also keeps the rate table's index in range and the divisor
    // below from being undefined.
    if (bitrate == 0 || rate_index == 3 || version == 1) {
      ++at;
      continue;
    }
    // MPEG 2 halves the MPEG 1 rate and MPEG 2.5 quarters it: 44100, 22050, 11025.
    const int rate = kRates1[static_cast<std::size_t>(rate_index)] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    // The division rounds down and the padding bit adds a byte: MPEG 1 at 128 kbit/s and 44100 Hz
    // gives 417, or 418 with padding. The lower versions use 72 because their frames hold half as
    // many samples.
    const std::size_t length =
        static_cast<std::size_t>((version == 3 ? 144 : 72) * bitrate * 1000 / rate + (mp3[at + 2] >> 1 & 1));
    // A last frame that runs past the end of the data is dropped.
    if (at + length > mp3.size()) break;
    out.emplace_back(mp3.begin() + static_cast<std::ptrdiff_t>(at),
                     mp3.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

}  // namespace

// Frame rates are 8.8 fixed point, so 12.5 is 12 * 256 + 128. The bits column has an effect only
// for formats 1 and 3. A constant count of 0 lets block sizes vary to follow the frame rate: 11025
// Hz at 24 fps is 459.375 samples a frame, so blocks hold 459 or 460, while a count of 459 fixes
// them all at that.
std::vector<SteadyStream> steady_stream_rows() {
  constexpr std::uint16_t k24 = 24 * 256, k25 = 25 * 256, k12_5 = 12 * 256 + 128, k60 = 60 * 256, k15 = 15 * 256,
                          k18 = 18 * 256, k8 = 8 * 256, k62_5 = 62 * 256 + 128, k29_97 = 29 * 256 + 248;
  // Kept as laid out, a row per stream: name, format, rate, frame rate, stereo, bits, constant count.
  // clang-format off
  return {
      // References: blocks of a whole frame's samples (whole units), the coding's own noise.
      {"PCM 44 100 Hz at 25 fps (whole)",                3, 44100, k25,   false, 16, 0},
      {"ADPCM 4-bit 22 050 Hz at 25 fps (whole)",        1, 22050, k25,   false, 4,  0},
      {"ADPCM 4-bit 11 025 Hz at 25 fps (whole)",        1, 11025, k25,   false, 4,  0},
      {"ADPCM 5-bit 5 512 Hz at 8 fps (whole)",          1, 5512,  k8,    false, 5,  0},
      {"ADPCM 2-bit 11 025 Hz at 25 fps (whole)",        1, 11025, k25,   false, 2,  0},
      {"Nellymoser 16 kHz at 62.5 fps (whole)",          4, 16000, k62_5, false, 16, 0},
      // Fractional samples a frame.
      {"PCM 22 050 Hz at 24 fps",                        3, 22050, k24,   false, 16, 0},
      {"PCM 44 100 Hz stereo at 24 fps",                 3, 44100, k24,   true,  16, 0},
      {"PCM 11 025 Hz at 24 fps, 459 a block",           3, 11025, k24,   false, 16, 459},
      {"8-bit PCM 5 512 Hz at 15 fps",                   3, 5512,  k15,   false, 8,  0},
      {"ADPCM 4-bit 22 050 Hz at 24 fps",                1, 22050, k24,   false, 4,  0},
      {"ADPCM 4-bit 11 025 Hz at 24 fps, 459 a block",   1, 11025, k24,   false, 4,  459},
      {"ADPCM 2-bit 11 025 Hz at 18 fps",                1, 11025, k18,   false, 2,  0},
      {"ADPCM 4-bit 44 100 Hz stereo at 24 fps",         1, 44100, k24,   true,  4,  0},
      {"ADPCM 5-bit 5 512 Hz at 12.5 fps",               1, 5512,  k12_5, false, 5,  0},
      {"Nellymoser 22 050 Hz at 24 fps",                 6, 22050, k24,   false, 16, 0},
      {"Nellymoser 11 025 Hz at 12.5 fps",               6, 11025, k12_5, false, 16, 0},
      {"Nellymoser 8 kHz at 24 fps",                     5, 8000,  k24,   false, 16, 0},
      {"Nellymoser 16 kHz at 60 fps",                    4, 16000, k60,   false, 16, 0},
      {"MP3 22 050 Hz at 24 fps",                        2, 22050, k24,   false, 16, 0},
      {"Speex 16 kHz at 25 fps (whole)",                 11, 16000, k25,  false, 16, 0},
      {"Speex 16 kHz at 24 fps",                         11, 16000, k24,  false, 16, 0},
      {"Speex 16 kHz at 15 fps",                         11, 16000, k15,  false, 16, 0},
      // Blocks counted at 29.97 fps in a movie whose header says 29.96875: 25 ms in ten minutes.
      {"PCM 22 050 Hz counted at 29.97 fps",             3, 22050, k29_97, false, 16, 0, 29.97},
      {"MP3 44 100 Hz counted at 29.97 fps",             2, 44100, k29_97, false, 16, 0, 29.97},
  };
  // clang-format on
}

// Picks, sample by sample, the code whose decoded value lies nearest the input. The coder follows
// the decoder's own state, so the error of one sample is taken into account by the next. Blocks
// must be passed in stream order, because the step index is carried from call to call.
swf::Bytes AdpcmCoder::code(const std::vector<std::int16_t>& samples) {
  const unsigned bits = bits_;
  const std::size_t channels = stereo_ ? 2 : 1;
  const std::size_t frames = samples.size() / channels;
  BitWriter w;
  // The code size is stored less two, so 4-bit codes write 2.
  w.ubits(bits - 2, 2);
  std::array<AdpcmChannel, 2> state{};
  // Only the index is carried over. The sample value needs no carrying, since the block's first
  // header gives it in full.
  for (std::size_t c = 0; c < channels; ++c) state[c].index = index_[c];
  for (std::size_t at = 0; at < frames; ++at) {
    // Sample frames 0, 4096, 8192 and so on are written as headers, with the raw sample and index
    // of each channel in place of codes.
    if (at % 4096 == 0) {
      for (std::size_t c = 0; c < channels; ++c) {
        state[c].sample = samples[at * channels + c];
        // The limit is applied to the coder's state as well as to the written value, so both sides
        // go on from the same index.
        state[c].index = std::min(state[c].index, 63);  // the header holds 6 bits of it
        w.sbits(state[c].sample, 16);
        w.ubits(static_cast<std::uint32_t>(state[c].index), 6);
      }
      continue;
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const std::int32_t target = samples[at * channels + c];
      std::uint32_t best = 0;
      std::int64_t best_error = -1;
      for (std::uint32_t code = 0; code < (1u << bits); ++code) {
        // Each code is tried on a copy, so the real state moves only once, when the chosen code is
        // applied after the search.
        AdpcmChannel trial = state[c];
        const std::int64_t error = std::abs(trial.next(code, bits) - target);
        // The strict comparison keeps the lowest code on a tie, and the -1 lets the first code
        // tried be accepted.
        if (best_error < 0 || error < best_error) {
          best = code;
          best_error = error;
        }
      }
      state[c].next(best, bits);
      w.ubits(best, bits);
    }
  }
  for (std::size_t c = 0; c < channels; ++c) index_[c] = state[c].index;
  return w.bytes();
}

SteadyMovie steady_stream_movie(const SteadyStream& stream, double seconds, const std::filesystem::path& dir) {
  SteadyMovie out;
  const bool nelly = stream.format == 4 || stream.format == 5 || stream.format == 6;
  const bool speex = stream.format == 11;
  // Nellymoser and Speex blocks hold whole codec units: 256 samples, 20 ms frames of 320.
  const std::uint64_t unit = nelly ? 256 : speex ? 320 : 1;
  const std::uint32_t rate = stream.rate;
  const double fps = stream.frame_rate / 256.0;
  const auto frames = static_cast<std::uint32_t>(std::lround(seconds * fps));
  // The tone stops a second before the end and the marker sounds half a second before it. Ten
  // seconds at 25 fps give 250 frames, with the stop at 225 and the marker at 237. The movie has
  // to last at least about a second, or this unsigned subtraction would wrap.
  const std::uint32_t stop_frame = frames - static_cast<std::uint32_t>(std::lround(fps));
  const std::uint32_t marker_frame = frames - static_cast<std::uint32_t>(std::lround(fps / 2));
  // Where block f's data starts, in sample frames of the stream.
  const auto block_start = [&](std::uint64_t f) -> std::uint64_t {
    if (stream.constant_count > 0) return f * stream.constant_count;
    const std::uint64_t exact = stream.counted_rate > 0
                                    ? static_cast<std::uint64_t>(std::floor(f * rate / stream.counted_rate + 1e-9))
                                    : f * rate * 256 / stream.frame_rate;  // rounded down
    // Rounding the running position, not each block's size, carries the remainder forward.
    // Nellymoser at 22050 Hz and 24 fps has frame starts at 918 and 1837, which round down to 768
    // and 1792, so the first block gets 3 units and the second 4.
    return exact / unit * unit;
  };
  out.seconds = frames / fps;
  out.tone_end = stop_frame / fps;
  out.marker = marker_frame / fps;
  out.rate = rate;
  // Stop and marker are taken as block starts, so the signal changes exactly where a block begins.
  const std::uint64_t stop = block_start(stop_frame), marker = block_start(marker_frame);
  const std::uint64_t total = block_start(frames);
  const std::size_t channels = stream.stereo ? 2 : 1;
  std::vector<std::int16_t> signal;
  signal.reserve(total * channels);
  for (std::uint64_t n = 0; n < total; ++n) {
    double v = 0;
    if (n < stop) v = kLevel * std::sin(2 * M_PI * kTone * static_cast<double>(n) / rate);
    // The marker's phase starts from zero again, as the first tone's does, so both rise through an
    // onset threshold in the same way. The samples between stop and marker stay zero and give the
    // quiet that separates the two onsets.
    if (n >= marker) v = kLevel * std::sin(2 * M_PI * kTone * static_cast<double>(n - marker) / rate);
    for (std::size_t c = 0; c < channels; ++c) signal.push_back(static_cast<std::int16_t>(std::lround(v)));
  }

  swf::SoundStreamHead head = pcm_stream_head(
      rate_code(rate), stream.stereo,
      stream.constant_count > 0 ? stream.constant_count : static_cast<std::uint16_t>(rate * 256 / stream.frame_rate),
      stream.format);
  std::vector<swf::Bytes> blocks(frames);
  if (nelly) {
    const auto wav = dir / "steady.wav";
    write_wav(wav, signal, rate);
    const FlvSound coded = ffmpeg_flv_sound("amovie=" + wav.string(), "nellymoser", dir);
    // The format and rate code come from the FLV data itself, so the header describes what FFmpeg
    // really wrote.
    head.stream_format = coded.coding.format;
    head.stream_rate = head.playback_rate = coded.coding.rate_code;
    // Each FFmpeg packet is one 64-byte unit of 256 samples.
    std::size_t next = 0;
    for (std::uint32_t f = 0; f < frames; ++f) {
      const auto units = (block_start(f + 1) - block_start(f)) / 256;
      // The packet position runs on across the frames. If the coder delivered fewer packets than
      // the boundaries call for, the last blocks stay short or empty.
      for (std::uint64_t u = 0; u < units && next < coded.packets.size(); ++u, ++next) {
        blocks[f].insert(blocks[f].end(), coded.packets[next].begin(), coded.packets[next].end());
      }
    }
  } else if (speex) {
    // One packet a 20 ms frame, each ending on its byte's terminator; a block joins its frames'.
    const auto packets = speex_packets(signal, 1);
    head.stream_rate = head.playback_rate = 3;
    std::size_t next = 0;
    for (std::uint32_t f = 0; f < frames; ++f) {
      const auto units = (block_start(f + 1) - block_start(f)) / unit;
      for (std::uint64_t u = 0; u < units && next < packets.size(); ++u, ++next) {
        blocks[f].insert(blocks[f].end(), packets[next].begin(), packets[next].end());
      }
    }
  } else if (stream.format == 2) {
    const auto wav = dir / "steady.wav";
    write_wav(wav, signal, rate);
    const auto frames_of = mp3_frames(ffmpeg_encode("amovie=" + wav.string(), "libmp3lame", "mp3", dir, "steady.mp3"));
    const std::uint64_t frame_samples = rate >= 32000 ? 1152 : 576;
    // Each MP3 frame goes in the block of the frame during which it starts. A block counts the
    // samples its frame lasts and seeks from its first MP3 frame to its frame's start.
    std::size_t next = 0;
    for (std::uint32_t f = 0; f < frames; ++f) {
      const std::size_t first = next;
      swf::Bytes mp3;
      // At 22050 Hz and 24 fps the first block ends at 918 and takes the MP3 frames starting at 0
      // and 576. The second ends at 1837 and takes those at 1152 and 1728.
      while (next < frames_of.size() && next * frame_samples < block_start(f + 1)) {
        mp3.insert(mp3.end(), frames_of[next].begin(), frames_of[next].end());
        ++next;
      }
      const auto count = static_cast<std::uint16_t>(block_start(f + 1) - block_start(f));
      // The second block of that example starts at 918 and its first MP3 frame at 1152, so its
      // seek value is -234.
      const auto seek = static_cast<std::int16_t>(static_cast<std::int64_t>(block_start(f)) -
                                                  static_cast<std::int64_t>(first * frame_samples));
      // Count and seek are written as little-endian 16-bit values ahead of the MP3 data: a seek of
      // -234 becomes 16 FF.
      blocks[f] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                   static_cast<std::uint8_t>(seek), static_cast<std::uint8_t>(static_cast<std::uint16_t>(seek) >> 8)};
      blocks[f].insert(blocks[f].end(), mp3.begin(), mp3.end());
    }
  } else {
    // One coder serves the whole stream, so that its step index continues from block to block.
    AdpcmCoder adpcm(stream.bits, stream.stereo);
    for (std::uint32_t f = 0; f < frames; ++f) {
      // Block starts count sample frames, so they are multiplied by the channel count to index the
      // interleaved signal.
      const auto first = signal.begin() + static_cast<std::ptrdiff_t>(block_start(f) * channels);
      const auto last = signal.begin() + static_cast<std::ptrdiff_t>(block_start(f + 1) * channels);
      const std::vector<std::int16_t> part(first, last);
      if (stream.format == 1) {
        blocks[f] = adpcm.code(part);
      } else if (stream.bits == 8) {
        // The 8-bit samples are unsigned around 128: -32768 becomes 0, silence 128 and 16000
        // becomes 190.
        for (std::int16_t s : part) blocks[f].push_back(static_cast<std::uint8_t>((s >> 8) + 128));
      } else {
        blocks[f] = pcm_bytes(part);
      }
    }
    // The header was made for 16-bit samples, so its size fields are cleared for 8-bit data.
    if (stream.bits == 8) head.stream_size = head.playback_size = 0;
  }
  out.movie = sound_movie(frames, stream.frame_rate, {}, [&](std::uint32_t f) {
    std::vector<swf::Tag> tags;
    if (f == 0) tags.push_back(head);
    swf::SoundStreamBlock block;
    // Each block is moved out, which relies on sound_movie asking for a frame's tags just once.
    block.data = std::move(blocks[f]);
    tags.push_back(std::move(block));
    return tags;
  });
  return out;
}

SteadyMeasure measure_steady(const std::vector<std::int16_t>& samples, double rate, double from, double to,
                             double frequency) {
  SteadyMeasure out;
  const auto first = static_cast<std::size_t>(from * rate);
  const auto last = std::min(samples.size(), static_cast<std::size_t>(to * rate));
  // Dropouts: at least 0.25 ms below 2 % of full scale, where the tone crosses zero in a sample or two.
  const auto shortest = static_cast<std::size_t>(std::ceil(0.00025 * rate));
  std::size_t quiet = 0;
  // Closes a run of quiet samples. It is called for every loud sample too, where a run of zero or
  // of a plain zero crossing is too short to count. At 48000 Hz a dropout needs 12 samples.
  const auto end_quiet = [&] {
    if (quiet >= shortest) {
      ++out.dropouts;
      out.longest_dropout_ms = std::max(out.longest_dropout_ms, 1000.0 * static_cast<double>(quiet) / rate);
    }
    quiet = 0;
  };
  for (std::size_t i = first; i < last; ++i) {
    if (std::abs(int{samples[i]}) < 655) {
      ++quiet;
    } else {
      end_quiet();
    }
  }
  // A quiet run that reaches the end of the stretch has no loud sample after it and is closed
  // here.
  end_quiet();
  // Seams: a sine of the tone's frequency fitted (least squares, with an offset) to each 5 ms,
  // the departure taken over the window's middle half; the windows step by half, so the middle
  // halves cover the whole stretch.
  const auto window = static_cast<std::size_t>(0.005 * rate);
  const double w = 2 * M_PI * frequency / rate;
  for (std::size_t at = first; at + window <= last; at += window / 2) {
    double m[3][3] = {}, v[3] = {};
    for (std::size_t i = at; i < at + window; ++i) {
      // A sine plus a cosine can take any amplitude and phase, so the fit stays linear. The
      // constant term absorbs an offset.
      const double basis[3] = {std::sin(w * static_cast<double>(i)), std::cos(w * static_cast<double>(i)), 1.0};
      const double x = samples[i] / 32768.0;
      for (int r = 0; r < 3; ++r) {
        v[r] += basis[r] * x;
        for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
      }
    }
    // Cramer's rule on the 3 x 3 normal equations.
    const auto det = [](const double a[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    // A window whose equations have no clear solution is skipped, as at frequency 0, where the
    // sine column is all zeros.
    if (std::abs(d) < 1e-12) continue;
    double coef[3];
    for (int k = 0; k < 3; ++k) {
      double mk[3][3];
      for (int r = 0; r < 3; ++r) {
        // For unknown k, column k is replaced by the right-hand side.
        for (int c = 0; c < 3; ++c) mk[r][c] = c == k ? v[r] : m[r][c];
      }
      coef[k] = det(mk) / d;
    }
    // At 48000 Hz the window is 240 samples, the part checked runs from 60 to 180, and the next
    // window starts at 120 and checks from 180 on.
    for (std::size_t i = at + window / 4; i < at + 3 * window / 4; ++i) {
      const double fit =
          coef[0] * std::sin(w * static_cast<double>(i)) + coef[1] * std::cos(w * static_cast<double>(i)) + coef[2];
      // The result is the largest departure found anywhere, as a fraction of full scale.
      out.worst_seam = std::max(out.worst_seam, std::abs(samples[i] / 32768.0 - fit));
    }
  }
  return out;
}

SteadyTrack measure_steady_track(const std::vector<std::int16_t>& left, const SteadyMovie& movie) {
  SteadyTrack out;
  // The margins keep the tone's start and end out of the measure, where the change to or from
  // silence would count as a seam or a dropout. The samples must be at 48000 Hz, as
  // decode_audio_to_wav writes them.
  out.steady = measure_steady(left, 48000, 0.1, movie.tone_end - 0.05);
  const auto heard = onsets(left, 48000);
  // With no onset heard the result is NaN, which fails an ordered comparison with any limit.
  out.start = heard.empty() ? std::nan("") : heard.front();
  // Subtracting the first onset removes a delay common to the whole track, leaving drift alone.
  // Onsets at 0.02 and 9.51 with a marker due at 9.48 give 0.01, a marker 10 ms late.
  out.marker_offset = heard.size() < 2 ? std::nan("") : heard[1] - out.start - movie.marker;
  return out;
}

}  // namespace kestrel::test
