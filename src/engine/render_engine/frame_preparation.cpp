// Frame preparation: brings the display state to one timeline frame (root display list, sprite
// display lists, the current video picture, the current JPEG-stream picture).

#include "base/log.h"
#include "engine/render_engine/engine_log.h"
#include "engine/render_engine/swf_render_engine.h"

#include <algorithm>

namespace kestrel {

namespace {

// Replaces the list whole, so nothing of the frame shown before survives. Entries are keyed by
// depth: should two nodes share one, the later takes the place of the earlier.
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

// The order of the steps matters: the sprite lists are collected from the root list, so that comes
// first, and the JPEG stream comes last because it looks through the finished root list and may
// add a node to it.
Status SwfRenderEngine::prepare_frame(std::uint32_t frame) {
  if (!movie_) return std::unexpected(AppError::swf_runtime("No SWF loaded"));
  // Past the end is a success that touches nothing: with 10 frames, frame 10 returns here and the
  // last prepared state stays.
  if (frame >= total_frames_) return {};
  if (cancelled()) return std::unexpected(work_cancelled());

  KESTREL_TRY(prepare_root_list(frame));
  // Cleared even when nothing is collected below, so that current_sprite_list finds no list of an
  // earlier frame; without an entry it shows the sprite's first frame.
  sprite_lists_.clear();
  if (has_sprites_ && timeline_) {
    const SpriteTimelineLookup lookup = [this](std::uint16_t id) { return sprite_timeline(id); };
    KESTREL_TRY(collect_render_nodes(root_list_, frame, lookup, sprite_lists_));
  }

  if (video_) KESTREL_TRY(video_->prepare(frame, movie_->frames, media_settings_, cancel_));
  if (jpeg_stream_) prepare_jpeg_stream(frame);
  return {};
}

Status SwfRenderEngine::prepare_root_list(std::uint32_t frame) {
  if (timeline_) {
    // Read before compiling, so the summary is logged on the call that completes the timeline and
    // not again while it stays complete.
    const bool was_complete = timeline_->complete();
    KESTREL_TRY(timeline_->compile_through(frame, cancel_));
    if (optimizer_) optimizer_->extend(timeline_->graph());
    if (!was_complete && timeline_->complete()) log_timeline_compiled();
  }
  // Three sources in order of preference: the optimizer's kept frame, the compiled graph's frame,
  // and last the movie's own frame items.
  const NodeList* nodes = nullptr;
  if (optimizer_) {
    // Kept frames are in timeline order, so the one for `frame`, if any, is found by bisection.
    const auto& frames = optimizer_->result().frames;
    // With kept frames 0, 3 and 7, a search for 5 stops at 7; the index check below rejects it and
    // the graph's own frame is used instead.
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
    // Unlike install_nodes, this path does not clear the list first: the frame's items are applied
    // to what is already there.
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

// Compiles a sprite on first request and answers later ones from sprite_timelines_. An id that is
// missing or no sprite gives a null pointer, which is a success and not an error.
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

void SwfRenderEngine::prepare_jpeg_stream(std::uint32_t frame) {
  const FrameBitmap* picture = jpeg_stream_->show(frame, movie_->frame_bitmaps);
  if (picture == nullptr) return;
  const std::uint16_t id = picture->bitmap_id;
  auto& characters = movie_->characters;
  const auto existing = characters.find(id);
  if (existing == characters.end() || existing->second.get<Character::Bitmap>() == nullptr) {
    // The picture is reached through the JPEG stream; the entry only marks the id as a bitmap.
    Character::Bitmap placeholder;
    placeholder.id = id;
    characters.insert_or_assign(id, Character{placeholder});
  }
  const bool shown = std::any_of(root_list_.begin(), root_list_.end(),
                                 [id](const auto& entry) { return entry.second.character_id == id; });
  if (shown) return;
  // One above the highest depth in use, so the picture gets a slot of its own: depths 1 and 4 give
  // 5, an empty list gives 1.
  const std::uint16_t depth = root_list_.empty() ? 1 : static_cast<std::uint16_t>(root_list_.rbegin()->first + 1);
  RenderNode node;
  node.character_id = id;
  node.depth = depth;
  root_list_.insert_or_assign(depth, std::move(node));
}

}  // namespace kestrel
