#pragma once
// Frames of embedded video streams.
//
// decode_video_frame turns the payload of one VideoFrame tag into a picture: natively for the
// Screen Video codecs, as a placeholder for every other codec. VideoDecoder instead hands an
// uncompressed temporary copy of the whole movie to an FFmpeg child, which decodes the stream of
// one DefineVideoStream, scaled to that record's size, into raw RGBA frames on a pipe that the
// decoder reads strictly forward.

#include "engine/media/process_registry.h"
#include "engine/media/video_frame.h"
#include "engine/movie/swf_movie.h"
#include "model/app_error.h"
#include "model/app_settings.h"
#include "platform/process.h"
#include "platform/temp_file.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace kestrel {

// The picture of one VideoFrame tag's payload, given the stream it belongs to and that stream's
// previously decoded frame (may be null). Codec 3 is decoded natively, codec 6 likewise with
// every pixel made opaque; any other codec gives a checkerboard placeholder of the stream's size
// (with a warning). Nothing for an empty payload, data the native decoder refuses, or a
// placeholder over kVideoFrameByteLimit.
std::optional<VideoFrame> decode_video_frame(std::span<const std::uint8_t> payload,
                                             const Character::VideoStream& stream, const VideoFrame* previous);

// The streaming decoder of one video stream of a movie. It owns an FFmpeg child (killed and
// reaped when the decoder goes away or restarts) and the temporary copy of the movie that the
// child reads (removed likewise). Used from one thread; reads block until FFmpeg delivers.
class VideoDecoder {
 public:
  // Writes the movie to a new uncompressed temporary copy and starts FFmpeg (found through the
  // settings) on it, decoding the stream whose DefineVideoStream has the record's character id
  // at the record's size. Nothing when the stream's frame size is 0 or over
  // kVideoFrameByteLimit, the copy cannot be written, or FFmpeg cannot be started; the copy is
  // removed again in each case.
  static std::optional<VideoDecoder> start(std::span<const std::uint8_t> movie, const Character::VideoStream& stream,
                                           const AppSettings& settings);

  VideoDecoder(VideoDecoder&&) noexcept = default;
  VideoDecoder& operator=(VideoDecoder&& other) noexcept;
  ~VideoDecoder() = default;

  // The frame with this index. Frames between next_frame() and the target are read and
  // discarded; a target behind next_frame() gives nothing (the caller restarts). Nothing, with
  // a warning, when the stream ends or fails first; when FFmpeg ended early (killed, or failed
  // after it had delivered frames) failure() then says why. A set `stop` (the run's cancel)
  // ends a wait for a stalled FFmpeg, and failure() is then the cancel.
  std::optional<VideoFrame> read_frame(std::uint32_t target, const std::atomic<bool>* stop = nullptr);
  // Why the stream ended before the frames asked for: FFmpeg was ended by a signal, or exited
  // with an error after delivering frames, or the read was stopped. Absent while the stream
  // works, and after a normal end (FFmpeg exited 0: the stream has no more frames) or a failure
  // before the first frame (FFmpeg cannot decode this stream at all).
  const std::optional<AppError>& failure() const { return failure_; }

  // Stops the running FFmpeg and starts a new one on a new copy, so that reading begins again at
  // frame 0. False when the new start fails: this decoder then keeps its stopped process and
  // every later read gives nothing.
  bool restart(std::span<const std::uint8_t> movie, const Character::VideoStream& stream, const AppSettings& settings);

  std::uint32_t next_frame() const { return next_frame_; }
  std::uint64_t frame_size() const { return frame_size_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::filesystem::path& temp_path() const { return temp_.path(); }

 private:
  VideoDecoder(platform::TempFile temp, platform::Child child, platform::PipeReader out, std::uint32_t width,
               std::uint32_t height);

  // After the stream ended: how FFmpeg ended, and failure_ when that was early.
  void note_stream_end();

  // Members go away in reverse order: the pipe is closed, the registry entry dropped, then the
  // child is killed and reaped, and only then is the copy it reads removed.
  platform::TempFile temp_;
  platform::Child child_;
  RegisteredPid registered_;  // the program's close kills a stalled decoder through the registry
  platform::PipeReader out_;
  std::optional<AppError> failure_;
  bool stopped_by_us_ = false;    // a restart killed the process: its end is no failure
  std::uint64_t frame_size_ = 0;  // width × height × 4
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t next_frame_ = 0;    // index of the frame the pipe delivers next
  std::vector<std::byte> scratch_;  // skipped frames pass through here, at most 64 KiB at a time
};

}  // namespace kestrel
