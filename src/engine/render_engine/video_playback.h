#pragma once
// VideoPlayback: the pictures of a video-based movie (a video stream and no shape at the root),
// which the engine draws in place of a scene. Its first stream is decoded by FFmpeg when some
// stream's codec needs it (FFmpeg then reads a copy of the movie file kept here); otherwise
// every stream is decoded natively from its VideoFrame records, each over its own last picture.
// prepare brings the picture to a timeline frame, rewind goes back to before the first one.

#include "engine/media/video_decoder.h"
#include "engine/media/video_frame.h"
#include "engine/movie/display_list.h"
#include "engine/movie/swf_movie.h"
#include "model/app_error.h"
#include "model/app_settings.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace kestrel {

class VideoPlayback {
 public:
  // A movie's video streams by character id. Ordered, so that "the first stream" is the lowest id.
  using Streams = std::map<std::uint16_t, Character::VideoStream>;

  // The playback of a movie's `streams`, whose VideoFrame records are in `frames` (its root
  // timeline). `streamed`: FFmpeg decodes the first stream, from a copy of `file` (the whole
  // movie file) that is kept for it.
  VideoPlayback(Streams streams, bool streamed, std::span<const FrameItems> frames, std::span<const std::uint8_t> file);

  // Brings the picture to timeline frame `frame`, reading the records of `frames` (the same
  // timeline as the constructor's). FFmpeg is found through
  // `settings`; `cancel` ends a wait for it. Fails when the FFmpeg decoder died or was stopped,
  // rather than holding a picture that would freeze the video.
  Status prepare(std::uint32_t frame, std::span<const FrameItems> frames, const AppSettings& settings,
                 const std::atomic<bool>* cancel);
  // Back to before the first frame: no picture and nothing decoded; a running FFmpeg decoder
  // starts its stream again.
  void rewind(const AppSettings& settings);

  // The picture the prepared frame shows; null before any.
  const VideoFrame* picture() const { return current_ ? &*current_ : nullptr; }

 private:
  void index_stream_frames(std::span<const FrameItems> frames);
  Status prepare_streamed(std::uint32_t frame, const AppSettings& settings, const std::atomic<bool>* cancel);
  void prepare_native(std::uint32_t frame, std::span<const FrameItems> frames);
  // Decodes the stream's records in timeline frame `frame` over its last picture.
  void decode_native_records(std::uint16_t stream_id, std::uint32_t frame, std::span<const FrameItems> frames);

  Streams streams_;
  // The movie file, kept only when a stream is decoded by FFmpeg, which reads the file.
  std::vector<std::uint8_t> movie_bytes_;
  // For the stream FFmpeg decodes: per timeline frame, the stream frame it shows (the frame
  // number of the last VideoFrame record at or before it); none before the first record.
  std::vector<std::optional<std::uint32_t>> stream_frame_at_;
  std::optional<std::uint32_t> shown_stream_frame_;
  std::map<std::uint16_t, VideoFrame> last_decoded_;
  // Natively decoded streams: per stream id, the timeline frames that hold its VideoFrame
  // records (ascending), and the one whose record last_decoded_ holds the picture of.
  std::map<std::uint16_t, std::vector<std::uint32_t>> native_record_frames_;
  std::map<std::uint16_t, std::uint32_t> decoded_record_frame_;
  std::optional<VideoFrame> current_;
  // Some stream's codec (H.263, VP6, VP6 with alpha) is decoded by FFmpeg.
  bool streamed_ = false;
  // Declared after the movie bytes it reads, so it goes first (its process stopped, its
  // temporary copy removed) when the playback is destroyed.
  std::optional<VideoDecoder> decoder_;
};

}  // namespace kestrel
