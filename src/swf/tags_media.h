#pragma once
// Video and sound tags: DefineVideoStream, VideoFrame, DefineSound, SoundStreamHead 1–2,
// SoundStreamBlock, StartSound 1–2.

#include "swf/tag_code.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel::swf {

// DefineVideoStream (60). codec_id: a VideoCodecId (swf/format_codes.h names the
// codec ids).
struct DefineVideoStream {
  std::uint16_t code = TagCode::DefineVideoStream;
  std::uint16_t id = 0;
  std::uint16_t num_frames = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t deblocking = 0;  // 3-bit VideoFlagsDeblocking
  bool smoothing = false;
  std::uint8_t codec_id = 0;
  bool operator==(const DefineVideoStream&) const = default;
};

// VideoFrame (61): one encoded frame of a stream.
struct VideoFrame {
  std::uint16_t code = TagCode::VideoFrame;
  std::uint16_t stream_id = 0;
  std::uint16_t frame_num = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const VideoFrame&) const = default;
};

// DefineSound (14). format: a SoundFormat (swf/format_codes.h names the formats).
// rate: 0 5.5 kHz, 1 11 kHz, 2 22 kHz, 3 44 kHz.
// size: 0 8-bit, 1 16-bit. type: 0 mono, 1 stereo.
struct DefineSound {
  std::uint16_t code = TagCode::DefineSound;
  std::uint16_t id = 0;
  std::uint8_t format = 0;
  std::uint8_t rate = 0;
  std::uint8_t size = 0;
  std::uint8_t type = 0;
  std::uint32_t sample_count = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const DefineSound&) const = default;
};

// SoundStreamHead (18, version 1) and SoundStreamHead2 (45, version 2). The playback
// fields describe how the player should play, the stream fields what the blocks hold
// (coded as in DefineSound). latency_seek is present for MP3 streams whose tag
// carries it.
struct SoundStreamHead {
  std::uint16_t code = TagCode::SoundStreamHead;
  std::uint8_t version = 1;
  std::uint8_t playback_rate = 0;
  std::uint8_t playback_size = 0;
  std::uint8_t playback_type = 0;
  std::uint8_t stream_format = 0;
  std::uint8_t stream_rate = 0;
  std::uint8_t stream_size = 0;
  std::uint8_t stream_type = 0;
  std::uint16_t sample_count = 0;  // samples per block
  std::optional<std::int16_t> latency_seek;
  bool operator==(const SoundStreamHead&) const = default;
};

// SoundStreamBlock (19): the block's sound data as stored.
struct SoundStreamBlock {
  std::uint16_t code = TagCode::SoundStreamBlock;
  std::vector<std::uint8_t> data;
  bool operator==(const SoundStreamBlock&) const = default;
};

// StartSound (15, version 1: by character id) and StartSound2 (89, version 2: by class
// name). SOUNDINFO is kept raw.
struct StartSound {
  std::uint16_t code = TagCode::StartSound;
  std::uint8_t version = 1;
  std::uint16_t id = 0;
  std::string class_name;  // raw bytes, version 2 only
  std::vector<std::uint8_t> sound_info;
  bool operator==(const StartSound&) const = default;
};

// One SOUNDENVELOPE point: from `pos44` (samples at 44.1 kHz from the start of the sound's
// play) on, the levels of the left and right channel (0 to 32768, 32768 the sound as stored).
struct SoundEnvelopePoint {
  std::uint32_t pos44 = 0;
  std::uint16_t left = 32768;
  std::uint16_t right = 32768;
  bool operator==(const SoundEnvelopePoint&) const = default;
};

// SOUNDINFO, how a StartSound plays its sound. The in and out points count samples at 44.1 kHz
// from the start of the sound, whatever rate it is stored at.
struct SoundInfo {
  bool sync_stop = false;         // stop every playing instance of the sound; start none
  bool sync_no_multiple = false;  // start only when the sound is not already playing
  std::optional<std::uint32_t> in_point;
  std::optional<std::uint32_t> out_point;
  std::optional<std::uint16_t> loop_count;
  std::vector<SoundEnvelopePoint> envelope;
  bool operator==(const SoundInfo&) const = default;
};

// The SOUNDINFO record a StartSound keeps raw; fails, naming what is missing, when it is cut.
std::expected<SoundInfo, std::string> parse_sound_info(std::span<const std::uint8_t> bytes);

}  // namespace kestrel::swf
