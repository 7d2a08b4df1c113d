/*
 * Builds sound tags and small movies from sample data, has FFmpeg code or decode audio, and
 * measures the samples that come back. Fixture data starts as interleaved 16-bit samples, is
 * turned into little-endian bytes or into packets cut out of an FLV file, and goes through a frame
 * callback into the movie builder. On the way back a decoded WAV is walked chunk by chunk into one
 * channel's samples, which the onset, loudness and pitch measures take together with a sample
 * rate. FFmpeg failures are recorded as test failures and do not stop the caller.
 */
#include "support/sound_movies.h"

#include "platform/process.h"
#include "support/swf_bit_writer.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace kestrel::test {

std::vector<std::int16_t> tone(double frequency, std::uint32_t rate, double seconds, bool stereo) {
  std::vector<std::int16_t> out;
  // The count is cut to whole samples: half a second at 11025 Hz gives 5512, not 5512.5.
  const auto count = static_cast<std::size_t>(seconds * rate);
  for (std::size_t i = 0; i < count; ++i) {
    const auto s = static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * M_PI * frequency * i / rate)));
    out.push_back(s);
    if (stereo) out.push_back(s);
  }
  return out;
}

swf::Bytes pcm_bytes(const std::vector<std::int16_t>& samples, bool big_endian) {
  swf::Bytes out;
  for (std::int16_t s : samples) {
    // Going through the unsigned type keeps sign bits out of the shift: -2 is 0xFFFE and is
    // written FE FF, or FF FE when big-endian.
    const auto u = static_cast<std::uint16_t>(s);
    const auto lo = static_cast<std::uint8_t>(u), hi = static_cast<std::uint8_t>(u >> 8);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
  }
  return out;
}

swf::DefineSound pcm_sound(std::uint16_t id, const std::vector<std::int16_t>& samples, std::uint8_t rate_code,
                           bool stereo) {
  swf::DefineSound s;
  s.id = id;
  s.format = 3;
  s.rate = rate_code;
  s.size = 1;
  s.type = stereo ? 1 : 0;
  // The tag counts samples per channel, so eight interleaved stereo values count as four.
  s.sample_count = static_cast<std::uint32_t>(samples.size() / (stereo ? 2 : 1));
  s.data = pcm_bytes(samples);
  return s;
}

swf::DefineSound mp3_sound(std::uint16_t id, std::uint8_t rate_code, const swf::Bytes& frames, std::size_t repeat) {
  swf::DefineSound s;
  s.id = id;
  s.format = 2;
  s.rate = rate_code;
  s.size = 1;
  s.data = {0, 0};  // SeekSamples
  for (std::size_t i = 0; i < repeat; ++i) s.data.insert(s.data.end(), frames.begin(), frames.end());
  return s;
}

swf::Bytes sound_movie(std::uint32_t frames, std::uint16_t rate, const std::vector<swf::Tag>& definitions,
                       const std::function<std::vector<swf::Tag>(std::uint32_t)>& frame_tags) {
  SwfBuilder b;
  b.frame_rate(rate);
  for (const auto& t : definitions) b.add(t);
  for (std::uint32_t f = 0; f < frames; ++f) {
    // The callback runs once for each frame, in ascending order, and its tags go in before the
    // frame is shown. A callback may therefore hand over data by moving it out.
    for (const auto& t : frame_tags(f)) b.add(t);
    b.show_frame();
  }
  return b.end().fws();
}

swf::Bytes sound_info_bytes(const swf::SoundInfo& info) {
  BitWriter w;
  // Two zero bits and six flags fill exactly one byte, so the fields after them start on a byte
  // boundary. The flags run from the envelope down to the in point, while the fields follow in the
  // opposite order.
  w.ubits(0, 2);
  w.flag(info.sync_stop);
  w.flag(info.sync_no_multiple);
  w.flag(!info.envelope.empty());
  w.flag(info.loop_count.has_value());
  w.flag(info.out_point.has_value());
  w.flag(info.in_point.has_value());
  if (info.in_point) w.u32(*info.in_point);
  if (info.out_point) w.u32(*info.out_point);
  if (info.loop_count) w.u16(*info.loop_count);
  if (!info.envelope.empty()) {
    // The point count takes one byte, so an envelope can have at most 255 points.
    w.u8(static_cast<std::uint8_t>(info.envelope.size()));
    for (const auto& p : info.envelope) {
      w.u32(p.pos44);
      w.u16(p.left);
      w.u16(p.right);
    }
  }
  return w.bytes();
}

swf::StartSound start_sound(std::uint16_t id, const swf::SoundInfo& info) {
  swf::StartSound s;
  s.id = id;
  s.sound_info = sound_info_bytes(info);
  return s;
}

swf::SoundStreamHead pcm_stream_head(std::uint8_t rate_code, bool stereo, std::uint16_t samples_per_block,
                                     std::uint8_t format) {
  swf::SoundStreamHead h;
  h.code = 45;
  h.version = 2;
  h.playback_rate = h.stream_rate = rate_code;
  h.playback_size = h.stream_size = 1;
  h.playback_type = h.stream_type = stereo ? 1 : 0;
  h.stream_format = format;
  h.sample_count = samples_per_block;
  return h;
}

swf::SoundStreamBlock pcm_block(const std::vector<std::int16_t>& samples) {
  swf::SoundStreamBlock b;
  b.data = pcm_bytes(samples);
  return b;
}

std::string sine_source(double frequency, std::uint32_t rate, double seconds) {
  return "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(rate) +
         ":duration=" + std::to_string(seconds);
}

swf::Bytes ffmpeg_encode(const std::string& source, const std::string& codec, const std::string& format,
                         const std::filesystem::path& dir, const std::string& name,
                         const std::vector<std::string>& codec_args) {
  const auto path = dir / name;
  std::vector<std::string> args = {"-y", "-loglevel", "error", "-f", "lavfi", "-i", source, "-c:a", codec};
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  // Without these options the MP3 muxer puts an ID3v2 tag and a Xing frame at the front. Leaving
  // them out makes the output begin with the coded audio.
  if (format == "mp3") args.insert(args.end(), {"-write_xing", "0", "-id3v2_version", "0"});
  args.insert(args.end(), {"-f", format, path.string()});
  auto made = platform::run(
      platform::Command{"ffmpeg", args, platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Capture});
  const bool ok = made && made->status.success();
  // EXPECT_TRUE records the failure with FFmpeg's captured error text but lets the test run on,
  // hence the empty result below.
  EXPECT_TRUE(ok) << (made ? made->stderr_bytes : "ffmpeg did not start");
  if (!ok) return {};
  std::ifstream in(path, std::ios::binary);
  return swf::Bytes(std::istreambuf_iterator<char>(in), {});
}

swf::Bytes ffmpeg_encode_tone(double frequency, std::uint32_t rate, double seconds, const std::string& codec,
                              const std::string& format, const std::filesystem::path& dir) {
  // The name carries codec and container, so tones of different codings can share a directory. A
  // second tone of the same coding overwrites the first, whose bytes have been read back by then.
  return ffmpeg_encode(sine_source(frequency, rate, seconds), codec, format, dir, "tone_" + codec + "." + format);
}

FlvSound ffmpeg_flv_sound(const std::string& source, const std::string& codec, const std::filesystem::path& dir) {
  FlvSound out;
  for (auto& p : flv_audio_packets(ffmpeg_encode(source, codec, "flv", dir, "coded.flv"))) {
    // The top four bits are the format and the next two the rate code: 0x6A gives format 6 and
    // rate code 2. Each packet sets the coding again, so the last one decides, and without packets
    // it keeps its defaults.
    out.coding = {static_cast<std::uint8_t>(p.flags >> 4), static_cast<std::uint8_t>(p.flags >> 2 & 3), true, false};
    out.packets.push_back(std::move(p.data));
  }
  return out;
}

namespace {

std::uint32_t be(const swf::Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  // The cast to unsigned char stops bytes from 0x80 up from being sign-extended over the bytes
  // already gathered.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<FlvAudioPacket> flv_audio_packets(const swf::Bytes& flv) {
  std::vector<FlvAudioPacket> out;
  // The smallest FLV has a 9-byte header and the 4-byte size field that precedes the first tag.
  if (flv.size() < 13) return out;
  // Bytes 5 to 8 give the header's length, and the 4 skips the first size field: a length of 9
  // puts the first tag at 13.
  for (std::size_t at = be(flv, 5, 4) + 4; at + 11 <= flv.size();) {
    const std::uint32_t size = be(flv, at + 1, 3);
    // A tag cut off by the end of the file ends the walk, and the packets before it are kept.
    if (at + 11 + size > flv.size()) break;
    if (flv[at] == 8 && size > 0) {
      out.push_back({flv[at + 11], swf::Bytes(flv.begin() + static_cast<std::ptrdiff_t>(at + 12),
                                              flv.begin() + static_cast<std::ptrdiff_t>(at + 11 + size))});
    }
    // The step covers the 11-byte tag header, the body and the 4-byte size field that follows it.
    at += 11 + size + 4;
  }
  return out;
}

std::vector<std::int16_t> wav_channel(const std::filesystem::path& path, unsigned channel) {
  const std::string wav = read_all(path);
  const auto channels = wav_layout(path).second;
  std::vector<std::int16_t> out;
  // The chunks start after the 12 bytes of "RIFF", the size and "WAVE".
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::uint32_t size = le(wav, at + 4, 4);
    if (wav.compare(at, 4, "data") != 0) {
      // Chunks are padded to an even length, so a body of 5 bytes moves the walk on by 14.
      at += 8 + size + (size & 1);
      continue;
    }
    // A data size larger than the file is cut to what is there. Widening the size first keeps the
    // sum from wrapping at 32 bits.
    const std::size_t end = std::min<std::size_t>(wav.size(), at + 8 + std::size_t{size});
    // One step passes a sample of each channel: in stereo, channel 1 starts 2 bytes into the data
    // and advances by 4.
    for (std::size_t i = at + 8 + 2 * channel; i + 2 <= end; i += 2 * channels) {
      out.push_back(static_cast<std::int16_t>(le(wav, i, 2)));
    }
    break;
  }
  return out;
}

std::pair<std::uint32_t, std::uint16_t> wav_layout(const std::filesystem::path& path) {
  const std::string wav = read_all(path);
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::uint32_t size = le(wav, at + 4, 4);
    if (wav.compare(at, 4, "fmt ") == 0 && at + 16 <= wav.size()) {
      // The chunk's body starts at 8, with a 2-byte format code ahead of the channel count at 10
      // and the rate at 12.
      return {le(wav, at + 12, 4), static_cast<std::uint16_t>(le(wav, at + 10, 2))};
    }
    at += 8 + size + (size & 1);
  }
  // One channel, not zero, keeps the stride in wav_channel above zero when no format chunk is
  // found.
  return {0, 1};
}

std::filesystem::path decode_audio_to_wav(const std::filesystem::path& media, const std::filesystem::path& dir) {
  const auto wav = dir / (media.filename().string() + ".decoded.wav");
  auto run = platform::run(platform::Command{"ffmpeg",
                                             {"-y", "-loglevel", "error", "-i", media.string(), "-vn", "-acodec",
                                              "pcm_s16le", "-ar", "48000", "-ac", "2", wav.string()},
                                             platform::Stdio::Null,
                                             platform::Stdio::Null,
                                             platform::Stdio::Capture});
  EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_bytes : "ffmpeg did not start");
  return wav;
}

std::vector<double> onsets(const std::vector<std::int16_t>& samples, double rate, double threshold, double quiet) {
  std::vector<double> out;
  const double level = threshold * 32768;
  std::optional<std::size_t> last_loud;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(int{samples[i]}) <= level) continue;
    // The first loud sample counts as an onset whatever precedes it. A later one needs a long
    // enough gap: at 48000 Hz and 0.1 s, more than 4800 samples, so a tone's own zero crossings
    // add none.
    if (!last_loud || static_cast<double>(i - *last_loud) > quiet * rate) out.push_back(i / rate);
    last_loud = i;
  }
  return out;
}

double loud_seconds(const std::vector<std::int16_t>& samples, double rate, double threshold) {
  const auto step = static_cast<std::size_t>(rate / 100);
  std::size_t loud = 0;
  for (std::size_t at = 0; at + step <= samples.size(); at += step) {
    for (std::size_t i = at; i < at + step; ++i) {
      // One loud sample makes the whole 10 ms step loud, so zero crossings inside a tone do not
      // lower the result. A partial step at the end is not counted.
      if (std::abs(int{samples[i]}) > threshold * 32768) {
        ++loud;
        break;
      }
    }
  }
  return loud / 100.0;
}

double dominant_frequency(const std::vector<std::int16_t>& samples, double rate, std::size_t from, std::size_t to) {
  if (to == 0 || to > samples.size()) to = samples.size();
  // The mean of the middle half of the distances between rising zero crossings: silence, the
  // edges of a sound and a click on top of it do not move it.
  std::vector<std::size_t> periods;
  std::optional<std::size_t> last;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (!(samples[i - 1] < 0 && samples[i] >= 0)) continue;
    if (last && i - *last < rate / 20) periods.push_back(i - *last);  // above 20 Hz: the same sound
    // The crossing is remembered even when its distance was rejected, so the first period after a
    // silence is measured from the new sound.
    last = i;
  }
  if (periods.empty()) return 0;
  std::ranges::sort(periods);
  // Eight periods keep sorted positions 2 to 5. A single period gives 0 to 1, where the max keeps
  // the range from being empty.
  const std::size_t lo = periods.size() / 4, hi = std::max(lo + 1, periods.size() * 3 / 4);
  double sum = 0;
  for (std::size_t i = lo; i < hi; ++i) sum += static_cast<double>(periods[i]);
  return rate * static_cast<double>(hi - lo) / sum;
}

}  // namespace kestrel::test
