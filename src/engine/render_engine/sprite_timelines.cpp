#include "engine/render_engine/sprite_timelines.h"

#include "engine/timeline/frame_graph.h"

#include <algorithm>

namespace kestrel {

Result<SpriteTimeline> compile_sprite_timeline(const Character::Sprite& sprite, std::uint64_t& node_budget,
                                               const std::atomic<bool>* cancel) {
  SpriteTimeline timeline;
  timeline.reserve(sprite.frames.size());
  DisplayList running;
  for (const FrameItems& items : sprite.frames) {
    if (cancel != nullptr && cancel->load()) return std::unexpected(work_cancelled());
    apply_frame_items(running, items);
    if (!timeline.empty() && *timeline.back() == running) {
      timeline.push_back(timeline.back());
      continue;
    }
    if (running.size() > node_budget) return std::unexpected(timeline_too_large(kMaxTimelineNodes));
    node_budget -= running.size();
    timeline.push_back(std::make_shared<const DisplayList>(running));
  }
  return timeline;
}

SharedDisplayList sprite_list_at(const SpriteTimeline& timeline, std::uint32_t frame) {
  if (timeline.empty()) return nullptr;
  return timeline[std::min<std::size_t>(frame, timeline.size() - 1)];
}

namespace {

// `reached` keeps the shallowest level each sprite was met at: a sprite met again at a level
// no shallower has nothing new below it (its list depends on its id and the frame only), which
// also ends the walk through sprites that contain themselves.
Status collect(const DisplayList& list, std::uint32_t frame, const SpriteTimelineLookup& timeline_of,
               SpriteDisplayLists& out, std::map<std::uint16_t, unsigned>& reached, unsigned level) {
  for (const auto& [depth, node] : list) {
    const auto timeline = timeline_of(node.character_id);
    if (!timeline) return std::unexpected(timeline.error());
    if (*timeline == nullptr) continue;
    const SharedDisplayList shown = sprite_list_at(**timeline, frame);
    if (!shown) continue;
    const auto seen = reached.find(node.character_id);
    if (seen != reached.end() && seen->second <= level) continue;
    reached[node.character_id] = level;
    out[node.character_id] = shown;
    if (level < kMaxSpriteDepth) KESTREL_TRY(collect(*shown, frame, timeline_of, out, reached, level + 1));
  }
  return {};
}

}  // namespace

Status collect_render_nodes(const DisplayList& list, std::uint32_t frame, const SpriteTimelineLookup& timeline_of,
                            SpriteDisplayLists& out) {
  std::map<std::uint16_t, unsigned> reached;
  return collect(list, frame, timeline_of, out, reached, 0);
}

}  // namespace kestrel
