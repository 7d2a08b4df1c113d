#pragma once
// Native decoding of Screen Video frames (stream codecs 3 and 6).
//
// A payload is a 6-byte header (frame byte, big-endian width and height, block-size byte) and
// then the blocks of the frame, row by row from the top-left block. Each block is stored
// uncompressed, either as direct 15-bit colours or as a palette with one index byte per pixel,
// its pixels row by row from the block's top row.

#include <cstdint>
#include <optional>
#include <span>

#include "engine/media/video_frame.h"

namespace kestrel {

// Decodes one frame. A delta frame starts from `previous` (the stream's last decoded frame,
// may be null); a key frame, or a delta frame without a previous one, starts transparent black.
// Data that runs out leaves the remaining pixels as they started. Nothing (with a warning) for
// a payload under 8 bytes, a zero width or height, or a frame over kVideoFrameByteLimit.
std::optional<VideoFrame> decode_screen_video_v1(std::span<const std::uint8_t> payload,
                                                 const VideoFrame* previous);

}  // namespace kestrel
