// Video and sound tags: DefineVideoStream, VideoFrame, DefineSound, SoundStreamHead 1–2,
// SoundStreamBlock, StartSound 1–2.

#include "swf/format_codes.h"
#include "swf/parse.h"

#include <fmt/format.h>

namespace kestrel::swf::detail {

namespace {

// DefineVideoStream: CharacterID UI16, NumFrames UI16, Width UI16, Height UI16,
// VideoFlagsReserved UB[4], VideoFlagsDeblocking UB[3], VideoFlagsSmoothing UB[1],
// CodecID UI8.
TagResult parse_define_video_stream(ByteSpan body) {
  Reader r(body);
  DefineVideoStream t;
  t.id = r.read_u16();
  t.num_frames = r.read_u16();
  t.width = r.read_u16();
  t.height = r.read_u16();
  r.read_ubits(4);
  t.deblocking = static_cast<std::uint8_t>(r.read_ubits(3));
  t.smoothing = r.read_flag();
  t.codec_id = r.read_u8();
  // Deblocking 0 (as the stream says) and 1 to 5 (off, levels 1 to 4) exist.
  if (r.ok() && t.deblocking > 5) r.fail(fmt::format("video deblocking value {} does not exist", t.deblocking));
  return finish(r, std::move(t));
}

// VideoFrame: StreamID UI16, FrameNum UI16, VideoData to the end.
TagResult parse_video_frame(ByteSpan body) {
  Reader r(body);
  VideoFrame t;
  t.stream_id = r.read_u16();
  t.frame_num = r.read_u16();
  t.data = r.read_rest();
  return finish(r, std::move(t));
}

// DefineSound: SoundId UI16, SoundFormat UB[4], SoundRate UB[2], SoundSize UB[1],
// SoundType UB[1], SoundSampleCount UI32, SoundData to the end.
TagResult parse_define_sound(ByteSpan body) {
  Reader r(body);
  DefineSound t;
  t.id = r.read_u16();
  t.format = static_cast<std::uint8_t>(r.read_ubits(4));
  t.rate = static_cast<std::uint8_t>(r.read_ubits(2));
  t.size = static_cast<std::uint8_t>(r.read_ubits(1));
  t.type = static_cast<std::uint8_t>(r.read_ubits(1));
  t.sample_count = r.read_u32();
  t.data = r.read_rest();
  return finish(r, std::move(t));
}

// SoundStreamHead 1–2: Reserved UB[4], PlaybackSoundRate UB[2], PlaybackSoundSize UB[1],
// PlaybackSoundType UB[1], StreamSoundCompression UB[4], StreamSoundRate UB[2],
// StreamSoundSize UB[1], StreamSoundType UB[1], StreamSoundSampleCount UI16,
// [LatencySeek SI16 for MP3].
TagResult parse_sound_stream_head(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  SoundStreamHead t;
  t.code = code;
  t.version = code == TagCode::SoundStreamHead2 ? 2 : 1;
  r.read_ubits(4);
  t.playback_rate = static_cast<std::uint8_t>(r.read_ubits(2));
  t.playback_size = static_cast<std::uint8_t>(r.read_ubits(1));
  t.playback_type = static_cast<std::uint8_t>(r.read_ubits(1));
  t.stream_format = static_cast<std::uint8_t>(r.read_ubits(4));
  t.stream_rate = static_cast<std::uint8_t>(r.read_ubits(2));
  t.stream_size = static_cast<std::uint8_t>(r.read_ubits(1));
  t.stream_type = static_cast<std::uint8_t>(r.read_ubits(1));
  t.sample_count = r.read_u16();
  // Some writers leave the latency out of MP3 stream heads.
  if (t.stream_format == SoundFormat::Mp3 && r.has(2)) t.latency_seek = r.read_i16();
  return finish(r, std::move(t));
}

// SoundStreamBlock: the block's data to the end.
TagResult parse_sound_stream_block(ByteSpan body) {
  SoundStreamBlock t;
  t.data.assign(body.begin(), body.end());
  return Tag(std::move(t));
}

// StartSound: SoundId UI16, SOUNDINFO. StartSound2: SoundClassName STRING, SOUNDINFO.
// SOUNDINFO is kept raw; it holds at least its flag byte.
TagResult parse_start_sound(std::uint16_t code, ByteSpan body) {
  Reader r(body);
  StartSound t;
  t.code = code;
  t.version = code == TagCode::StartSound2 ? 2 : 1;
  if (t.version == 1) {
    t.id = r.read_u16();
  } else {
    t.class_name = r.read_string();
  }
  if (r.ok() && r.at_end()) r.fail("sound info missing");
  t.sound_info = r.read_rest();
  return finish(r, std::move(t));
}

}  // namespace

TagResult parse_media_tag(std::uint16_t code, ByteSpan body) {
  switch (code) {
    case TagCode::DefineVideoStream: return parse_define_video_stream(body);
    case TagCode::VideoFrame: return parse_video_frame(body);
    case TagCode::DefineSound: return parse_define_sound(body);
    case TagCode::SoundStreamHead:
    case TagCode::SoundStreamHead2: return parse_sound_stream_head(code, body);
    case TagCode::SoundStreamBlock: return parse_sound_stream_block(body);
    case TagCode::StartSound:
    case TagCode::StartSound2: return parse_start_sound(code, body);
    default: return std::unexpected(fmt::format("tag code {} is not a media tag", code));
  }
}

}  // namespace kestrel::swf::detail

namespace kestrel::swf {

// SOUNDINFO: Reserved UB[2], SyncStop UB[1], SyncNoMultiple UB[1], HasEnvelope UB[1],
// HasLoops UB[1], HasOutPoint UB[1], HasInPoint UB[1], [InPoint UI32], [OutPoint UI32],
// [LoopCount UI16], [EnvPoints UI8, then per point Pos44 UI32, LeftLevel UI16, RightLevel UI16].
std::expected<SoundInfo, std::string> parse_sound_info(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  SoundInfo info;
  r.read_ubits(2);
  info.sync_stop = r.read_flag();
  info.sync_no_multiple = r.read_flag();
  const bool has_envelope = r.read_flag();
  const bool has_loops = r.read_flag();
  const bool has_out = r.read_flag();
  const bool has_in = r.read_flag();
  if (has_in) info.in_point = r.read_u32();
  if (has_out) info.out_point = r.read_u32();
  if (has_loops) info.loop_count = r.read_u16();
  if (has_envelope) {
    const std::uint8_t points = r.read_u8();
    // Each point is 8 bytes; the count is checked against what is left before anything is kept.
    if (r.ok() && !r.has(std::size_t{points} * 8)) r.fail("sound envelope cut short");
    for (unsigned i = 0; i < points && r.ok(); ++i) {
      SoundEnvelopePoint p;
      p.pos44 = r.read_u32();
      p.left = r.read_u16();
      p.right = r.read_u16();
      info.envelope.push_back(p);
    }
  }
  if (!r.ok()) return std::unexpected("sound info: " + r.error());
  return info;
}

}  // namespace kestrel::swf
