#pragma once
// Native decoding of Screen Video frames (stream codecs 3 and 6).
//
// A payload is the frame byte (high four bits 1 for a key frame, 2 for a delta frame; low four
// bits the codec id) and then the Screen Video packet: a 4-bit block width and a 12-bit image
// width, a 4-bit block height and a 12-bit image height (block sides (n + 1) × 16 pixels), for
// version 2 a flags byte, and then the blocks, in rows from the bottom of the picture up and
// left to right within a row. Each block is a big-endian 16-bit length and that many bytes: a
// zlib stream of the block's BGR pixels, rows stored bottom-up (version 2 puts a format byte
// and optional row range before it). A length of 0 leaves the block as it was.

#include "engine/media/video_frame.h"

#include <cstdint>
#include <optional>
#include <span>

namespace kestrel {

// The largest picture a stream may carry: its DefineVideoStream record's size.
struct ScreenVideoBound {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes one codec 3 frame. A delta frame starts from `previous` (the stream's last decoded
// frame, may be null) when it has the same size; a key frame, or a delta frame without a
// matching previous one, starts transparent black. Decoded pixels are opaque. Blocks that the
// payload does not hold, or whose data does not inflate, keep what the frame started with.
// Nothing (with a warning) for a payload too short for its header, a zero width or height, or
// a picture larger than the bound.
std::optional<VideoFrame> decode_screen_video_v1(std::span<const std::uint8_t> payload, const VideoFrame* previous,
                                                 ScreenVideoBound bound);

// Decodes one codec 6 frame as above, for the packets this decoder can read: no palette, no
// key-frame image, blocks of 24-bit colour, each compressed on its own (no zlib priming from
// other blocks); a row range within a block is honoured. Any other packet gives nothing with
// a warning.
std::optional<VideoFrame> decode_screen_video_v2(std::span<const std::uint8_t> payload, const VideoFrame* previous,
                                                 ScreenVideoBound bound);

}  // namespace kestrel
