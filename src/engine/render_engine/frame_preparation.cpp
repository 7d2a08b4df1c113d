// Frame preparation: brings the display state to one timeline frame (root display list, sprite
// display lists, the current video picture, the current JPEG-stream picture).

#include "engine/render_engine/swf_render_engine.h"

#include "base/log.h"
#include "engine/render_engine/engine_log.h"

#include <algorithm>

namespace kestrel {

namespace {

void install_nodes(DisplayList& list, const NodeList& nodes) {
  list.clear();
  for (const OptimizedNode& n : nodes) {
    RenderNode node;
    node.matrix = n.matrix;
    node.color_transform = n.color_transform;
    node.clip_depth = n.clip_depth;
    node.character_id = n.character_id;
    node.depth = n.depth;
    list.insert_or_assign(n.depth, std::move(node));
  }
}

}  // namespace

Status SwfRenderEngine::prepare_frame(std::uint32_t frame) {
  if (!movie_) return std::unexpected(AppError::swf_runtime("No SWF loaded"));
  if (frame >= total_frames_) return {};
  if (cancelled()) return std::unexpected(work_cancelled());

  KESTREL_TRY(prepare_root_list(frame));
  sprite_lists_.clear();
  if (has_sprites_ && timeline_) {
    const SpriteTimelineLookup lookup = [this](std::uint16_t id) { return sprite_timeline(id); };
    KESTREL_TRY(collect_render_nodes(root_list_, frame, lookup, sprite_lists_));
  }

  if (is_video_) {
    if (streamed_video_) {
      KESTREL_TRY(prepare_streamed_video(frame));
    } else {
      prepare_native_video(frame);
    }
  }
  if (jpeg_stream_id_) prepare_jpeg_stream(frame);
  return {};
}

Status SwfRenderEngine::prepare_root_list(std::uint32_t frame) {
  if (timeline_) {
    const bool was_complete = timeline_->complete();
    KESTREL_TRY(timeline_->compile_through(frame, cancel_));
    if (optimizer_) optimizer_->extend(timeline_->graph());
    if (!was_complete && timeline_->complete()) log_timeline_compiled();
  }
  const NodeList* nodes = nullptr;
  if (optimizer_) {
    // Kept frames are in timeline order, so the one for `frame`, if any, is found by bisection.
    const auto& frames = optimizer_->result().frames;
    const auto it = std::lower_bound(frames.begin(), frames.end(), frame,
                                     [](const OptimizedFrame& f, std::uint32_t i) { return f.frame_index < i; });
    if (it != frames.end() && it->frame_index == frame) nodes = &it->nodes;
  }
  if (nodes == nullptr && timeline_ && frame < timeline_->graph().frames.size()) {
    nodes = &timeline_->graph().frames[frame].nodes;
  }

  if (nodes != nullptr) {
    install_nodes(root_list_, *nodes);
    if (frame < 3) log::debug(kEngineTarget, "[prepare_frame] Frame {}: {} render nodes", frame, root_list_.size());
  } else if (frame < movie_->frames.size()) {
    apply_frame_items(root_list_, movie_->frames[frame]);
  }
  return {};
}

void SwfRenderEngine::log_timeline_compiled() {
  const FrameGraph& graph = timeline_->graph();
  log::info(kEngineTarget, "[RenderEngine] FrameGraph compiled: {} frames, {}x{}, {:.1f}fps", graph.frames.size(),
            graph.width, graph.height, graph.frame_rate);
  if (!optimizer_) return;
  optimizer_->finish();
  const OptimizedFrameGraph& optimized = optimizer_->result();
  log::debug(kEngineTarget, "[RenderEngine] FrameGraph optimized: {} frames, bitmap reuse: {} characters",
             optimized.frames.size(), optimized.bitmap_usage.size());
}

Result<const SpriteTimeline*> SwfRenderEngine::sprite_timeline(std::uint16_t id) {
  if (const auto it = sprite_timelines_.find(id); it != sprite_timelines_.end()) return &it->second;
  const auto character = movie_->characters.find(id);
  const auto* sprite = character == movie_->characters.end() ? nullptr : character->second.get<Character::Sprite>();
  if (sprite == nullptr) return nullptr;
  // A compile that fails (over the bound, or cancelled) keeps nothing, so it takes nothing of
  // the budget either.
  const std::uint64_t budget_before = node_budget_;
  auto timeline = compile_sprite_timeline(*sprite, node_budget_, cancel_);
  if (!timeline) {
    node_budget_ = budget_before;
    return std::unexpected(timeline.error());
  }
  log::debug(kEngineTarget, "[RenderEngine] Sprite timeline compiled: id={}, {} frames", sprite->id, timeline->size());
  return &(sprite_timelines_[id] = std::move(*timeline));
}

Status SwfRenderEngine::prepare_streamed_video(std::uint32_t frame) {
  if (movie_bytes_.empty() || streams_.empty()) return {};
  const Character::VideoStream& stream = streams_.begin()->second;
  if (!decoder_) {
    decoder_ = VideoDecoder::start(movie_bytes_, stream, media_settings_);
    if (!decoder_) return {};
  }
  // Between two VideoFrame records the last picture holds; before the first there is none.
  const std::optional<std::uint32_t> target =
      stream_frame_at_.empty() ? std::optional<std::uint32_t>(frame)
                               : stream_frame_at_[std::min<std::size_t>(frame, stream_frame_at_.size() - 1)];
  if (!target) {
    current_video_.reset();
    shown_stream_frame_.reset();
    return {};
  }
  if (shown_stream_frame_ == target && current_video_) return {};
  // A decoder that failed for an earlier frame (its FFmpeg killed from outside) has failed that
  // frame; a later request (the preview's) starts it afresh.
  if (*target < decoder_->next_frame() || decoder_->failure()) {
    log::debug(kEngineTarget, "[VideoDecoder] Restarting stream decoder for {} to frame {}",
               decoder_->failure() ? "a failed decoder" : "backward seek", frame);
    decoder_->restart(movie_bytes_, stream, media_settings_);
  }
  if (auto picture = decoder_->read_frame(*target, cancel_)) {
    current_video_ = std::move(*picture);
    shown_stream_frame_ = target;
  }
  // A decoder that died (or was stopped by the cancel) fails the frame: holding the last
  // picture would freeze the video in an output that looks whole.
  if (const auto& failure = decoder_->failure()) return std::unexpected(*failure);
  return {};
}

void SwfRenderEngine::prepare_native_video(std::uint32_t frame) {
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
    while (from > 0 && !is_key_frame_at(record_frames[from], id)) --from;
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
    for (std::size_t i = from; i <= target; ++i) decode_native_records(id, record_frames[i]);
  }
}

bool SwfRenderEngine::is_key_frame_at(std::uint32_t frame, std::uint16_t stream_id) const {
  for (const FrameItem& item : movie_->frames[frame]) {
    const auto* video = item.get<FrameItem::VideoFrame>();
    // The frame byte's high four bits are 1 for a key frame.
    if (video != nullptr && video->stream_id == stream_id) return !video->data.empty() && (video->data[0] >> 4) == 1;
  }
  return false;
}

void SwfRenderEngine::decode_native_records(std::uint16_t stream_id, std::uint32_t frame) {
  const auto stream = streams_.find(stream_id);
  if (stream == streams_.end() || frame >= movie_->frames.size()) return;
  decoded_record_frame_.insert_or_assign(stream_id, frame);
  for (const FrameItem& item : movie_->frames[frame]) {
    const auto* video = item.get<FrameItem::VideoFrame>();
    if (video == nullptr || video->stream_id != stream_id) continue;
    const auto last = last_decoded_.find(stream_id);
    auto picture = decode_video_frame(video->data, stream->second, last == last_decoded_.end() ? nullptr : &last->second);
    if (!picture) continue;
    current_video_ = *picture;
    last_decoded_.insert_or_assign(stream_id, std::move(*picture));
    log::debug(kEngineTarget, "[VideoDecoder] Decoded frame {} for stream {}", video->frame_num, stream_id);
  }
}

void SwfRenderEngine::prepare_jpeg_stream(std::uint32_t frame) {
  const auto& bitmaps = movie_->frame_bitmaps;
  if (frame >= bitmaps.size() || !bitmaps[frame]) return;
  // The pictures are shared by the movie's frames and never change: the engine takes a pointer
  // to the frame's picture, for itself and in place of the dictionary's bitmap of that id.
  jpeg_frame_ = bitmaps[frame];
  const std::uint16_t id = jpeg_frame_->bitmap_id;
  replaced_bitmaps_.insert_or_assign(id, jpeg_frame_);
  auto& characters = movie_->characters;
  const auto existing = characters.find(id);
  if (existing == characters.end() || existing->second.get<Character::Bitmap>() == nullptr) {
    // The picture is reached through replaced_bitmaps_; the entry only marks the id as a bitmap.
    Character::Bitmap placeholder;
    placeholder.id = id;
    characters.insert_or_assign(id, Character{placeholder});
  }
  const bool shown = std::any_of(root_list_.begin(), root_list_.end(),
                                 [id](const auto& entry) { return entry.second.character_id == id; });
  if (shown) return;
  const std::uint16_t depth = root_list_.empty() ? 1 : static_cast<std::uint16_t>(root_list_.rbegin()->first + 1);
  RenderNode node;
  node.character_id = id;
  node.depth = depth;
  root_list_.insert_or_assign(depth, std::move(node));
}

}  // namespace kestrel
