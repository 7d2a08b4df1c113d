#include "engine/render_engine/video_playback.h"

#include "base/log.h"
#include "engine/render_engine/engine_log.h"

#include <algorithm>
#include <utility>

namespace kestrel {

namespace {

bool is_key_frame_at(std::span<const FrameItems> frames, std::uint32_t frame, std::uint16_t stream_id) {
  for (const FrameItem& item : frames[frame]) {
    const auto* video = item.get<FrameItem::VideoFrame>();
    // The frame byte's high four bits are 1 for a key frame.
    if (video != nullptr && video->stream_id == stream_id) return !video->data.empty() && (video->data[0] >> 4) == 1;
  }
  return false;
}

}  // namespace

VideoPlayback::VideoPlayback(Streams streams, bool streamed, std::span<const FrameItems> frames,
                             std::span<const std::uint8_t> file)
    : streams_(std::move(streams)), streamed_(streamed) {
  // FFmpeg reads the stream it decodes from a copy of the file; nothing else needs the file.
  if (streamed_) movie_bytes_.assign(file.begin(), file.end());
  log::info(kEngineTarget,
            "[RenderEngine] Detected video-based SWF with {} video stream(s); using streaming ffmpeg decode",
            streams_.size());
  if (!streams_.empty()) index_stream_frames(frames);
}

void VideoPlayback::index_stream_frames(std::span<const FrameItems> frames) {
  // FFmpeg numbers its output frames by the VideoFrame records' own frame numbers, so each
  // timeline frame shows the stream frame of the last record at or before it.
  const std::uint16_t stream_id = streams_.begin()->first;
  std::optional<std::uint32_t> shown;
  stream_frame_at_.reserve(frames.size());
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (const FrameItem& item : frames[f]) {
      const auto* video = item.get<FrameItem::VideoFrame>();
      if (video == nullptr) continue;
      if (video->stream_id == stream_id) shown = video->frame_num;
      auto& record_frames = native_record_frames_[video->stream_id];
      if (record_frames.empty() || record_frames.back() != f) record_frames.push_back(static_cast<std::uint32_t>(f));
    }
    stream_frame_at_.push_back(shown);
  }
}

Status VideoPlayback::prepare(std::uint32_t frame, std::span<const FrameItems> frames, const AppSettings& settings,
                              const std::atomic<bool>* cancel) {
  if (streamed_) return prepare_streamed(frame, settings, cancel);
  prepare_native(frame, frames);
  return {};
}

void VideoPlayback::rewind(const AppSettings& settings) {
  last_decoded_.clear();
  decoded_record_frame_.clear();
  current_.reset();
  shown_stream_frame_.reset();
  if (!streams_.empty() && decoder_ && !movie_bytes_.empty()) {
    decoder_->restart(movie_bytes_, streams_.begin()->second, settings);
  }
}

Status VideoPlayback::prepare_streamed(std::uint32_t frame, const AppSettings& settings,
                                       const std::atomic<bool>* cancel) {
  if (movie_bytes_.empty() || streams_.empty()) return {};
  const Character::VideoStream& stream = streams_.begin()->second;
  if (!decoder_) {
    decoder_ = VideoDecoder::start(movie_bytes_, stream, settings);
    if (!decoder_) return {};
  }
  // Between two VideoFrame records the last picture holds; before the first there is none.
  const std::optional<std::uint32_t> target =
      stream_frame_at_.empty() ? std::optional<std::uint32_t>(frame)
                               : stream_frame_at_[std::min<std::size_t>(frame, stream_frame_at_.size() - 1)];
  if (!target) {
    current_.reset();
    shown_stream_frame_.reset();
    return {};
  }
  if (shown_stream_frame_ == target && current_) return {};
  // A decoder that failed for an earlier frame (its FFmpeg killed from outside) has failed that
  // frame; a later request (the preview's) starts it afresh.
  if (*target < decoder_->next_frame() || decoder_->failure()) {
    log::debug(kEngineTarget, "[VideoDecoder] Restarting stream decoder for {} to frame {}",
               decoder_->failure() ? "a failed decoder" : "backward seek", frame);
    decoder_->restart(movie_bytes_, stream, settings);
  }
  if (auto picture = decoder_->read_frame(*target, cancel)) {
    current_ = std::move(*picture);
    shown_stream_frame_ = target;
  }
  // A decoder that died (or was stopped by the cancel) fails the frame: holding the last
  // picture would freeze the video in an output that looks whole.
  if (const auto& failure = decoder_->failure()) return std::unexpected(*failure);
  return {};
}

void VideoPlayback::prepare_native(std::uint32_t frame, std::span<const FrameItems> frames) {
  for (const auto& [id, record_frames] : native_record_frames_) {
    // What the stream shows at `frame` is its last record at or before it.
    const auto after = std::upper_bound(record_frames.begin(), record_frames.end(), frame);
    if (after == record_frames.begin()) continue;
    const std::size_t target = static_cast<std::size_t>(after - record_frames.begin()) - 1;
    const auto done = decoded_record_frame_.find(id);
    if (done != decoded_record_frame_.end() && done->second == record_frames[target]) continue;
    // A delta frame only changes the picture before it. Played in order, the record shown
    // now is the one before the target; after a seek (or a gap) decoding starts again at the
    // last key frame at or before the target and runs forward to it.
    std::size_t from = target;
    while (from > 0 && !is_key_frame_at(frames, record_frames[from], id)) --from;
    if (done != decoded_record_frame_.end()) {
      const auto shown = std::lower_bound(record_frames.begin(), record_frames.end(), done->second);
      const auto resumed = static_cast<std::size_t>(shown - record_frames.begin());
      if (shown != record_frames.end() && *shown == done->second && resumed >= from && resumed < target) {
        from = resumed + 1;
      }
    }
    if (from < target) {
      log::debug(kEngineTarget, "[VideoDecoder] Stream {}: decoding from timeline frame {} up to frame {}", id,
                 record_frames[from], frame);
    }
    for (std::size_t i = from; i <= target; ++i) decode_native_records(id, record_frames[i], frames);
  }
}

void VideoPlayback::decode_native_records(std::uint16_t stream_id, std::uint32_t frame,
                                          std::span<const FrameItems> frames) {
  const auto stream = streams_.find(stream_id);
  if (stream == streams_.end() || frame >= frames.size()) return;
  decoded_record_frame_.insert_or_assign(stream_id, frame);
  for (const FrameItem& item : frames[frame]) {
    const auto* video = item.get<FrameItem::VideoFrame>();
    if (video == nullptr || video->stream_id != stream_id) continue;
    const auto last = last_decoded_.find(stream_id);
    auto picture =
        decode_video_frame(video->data, stream->second, last == last_decoded_.end() ? nullptr : &last->second);
    if (!picture) continue;
    current_ = *picture;
    last_decoded_.insert_or_assign(stream_id, std::move(*picture));
    log::debug(kEngineTarget, "[VideoDecoder] Decoded frame {} for stream {}", video->frame_num, stream_id);
  }
}

}  // namespace kestrel
