#include "engine/timeline/frame_graph.h"

#include <limits>

#include "base/log.h"
#include "base/overloaded.h"
#include "engine/movie/swf_movie.h"

namespace kestrel {
namespace {

constexpr const char* kTarget = "kestrel_lib::engine::frame_graph";

NodeKind kind_of(const Character& character) {
  return std::visit(Overloaded{
                        [](const Character::Shape&) { return NodeKind{CharacterKind::Shape}; },
                        [](const Character::Sprite& s) { return NodeKind{CharacterKind::Sprite, s.num_frames}; },
                        [](const Character::Bitmap&) { return NodeKind{CharacterKind::Bitmap}; },
                        [](const Character::Text&) { return NodeKind{CharacterKind::Text}; },
                        [](const Character::VideoStream&) { return NodeKind{CharacterKind::VideoStream}; },
                        [](const Character::Font&) { return NodeKind{CharacterKind::Other}; },
                        [](const Character::Button&) { return NodeKind{CharacterKind::Button}; },
                    },
                    character.value);
}

NodeKind kind_of(const SwfMovie& movie, std::uint16_t id) {
  const auto it = movie.characters.find(id);
  return it == movie.characters.end() ? NodeKind{} : kind_of(it->second);
}

TimelineEntry::Node node_entry(const FrameItem::Place& place, std::uint16_t character_id) {
  TimelineEntry::Node node;
  node.name = place.name;
  node.matrix = place.matrix.value_or(Matrix{});
  node.color_transform = place.color_transform.value_or(ColorTransform{});
  node.clip_depth = place.clip_depth;
  node.ratio = place.ratio;
  node.character_id = character_id;
  node.depth = place.depth;
  return node;
}

// Builds each entry in place: moving a whole entry variant trips a false uninitialised-use
// warning of g++ 12.
template <class T>
void add(std::vector<TimelineEntry>& entries, T value) {
  entries.emplace_back().value.emplace<T>(std::move(value));
}

void append_entries(const FrameItem& item, std::vector<TimelineEntry>& entries) {
  if (const auto* remove = item.get<FrameItem::Remove>()) {
    add(entries, *remove);
    return;
  }
  const auto* place = item.get<FrameItem::Place>();
  if (place == nullptr) return;
  switch (place->action.kind) {
    case PlaceAction::Kind::Replace:
      add(entries, TimelineEntry::Remove{std::nullopt, place->depth});
      add(entries, node_entry(*place, place->action.character_id));
      break;
    case PlaceAction::Kind::Place:
      add(entries, node_entry(*place, place->action.character_id));
      break;
    case PlaceAction::Kind::Modify:
      add(entries,
          TimelineEntry::Modify{place->matrix, place->ratio, place->clip_depth, place->color_transform, place->depth});
      break;
  }
}

void flatten(const SwfMovie& movie, const DisplayList& list, CompiledFrame& frame) {
  std::vector<OptimizedNode> nodes;
  std::vector<SpriteRef> sprite_refs;
  nodes.reserve(list.size());
  for (const auto& [depth, node] : list) {
    const NodeKind kind = kind_of(movie, node.character_id);
    nodes.push_back({node.clip_depth, kind, node.matrix, node.color_transform, depth, node.character_id});
    if (kind.code == CharacterKind::Sprite) {
      sprite_refs.push_back({node.character_id, depth, node.matrix, node.color_transform, kind.sprite_frames});
    }
  }
  frame.nodes = std::move(nodes);
  frame.sprite_refs = std::move(sprite_refs);
}

std::uint32_t saturate_u32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace

AppError timeline_too_large(std::uint64_t max_nodes) {
  return AppError::swf_parse(
      fmt::format("Timeline too large: its frames place more than {} objects in all", max_nodes));
}

Result<FrameGraph> TimelineCompiler::compile(const SwfMovie& movie, std::uint64_t max_nodes) {
  FrameGraph graph;
  graph.frames.reserve(movie.frames.size());
  DisplayList running;
  std::size_t node_total = 0;
  std::size_t sprite_ref_total = 0;

  for (std::size_t i = 0; i < movie.frames.size(); ++i) {
    const FrameItems& items = movie.frames[i];
    CompiledFrame frame;
    for (const FrameItem& item : items) append_entries(item, frame.entries);
    for (const TimelineEntry& entry : frame.entries) {
      if (entry.get<TimelineEntry::Modify>() == nullptr) frame.structural_change = true;
    }
    apply_frame_items(running, items);
    // A frame without changes, or whose changes leave the stage as it was, shares the lists of
    // the frame before it.
    const CompiledFrame* previous = graph.frames.empty() ? nullptr : &graph.frames.back();
    if (previous != nullptr && frame.entries.empty()) {
      frame.nodes = previous->nodes;
      frame.sprite_refs = previous->sprite_refs;
    } else {
      flatten(movie, running, frame);
      if (previous != nullptr && frame.nodes == previous->nodes) {
        frame.nodes = previous->nodes;
        frame.sprite_refs = previous->sprite_refs;
      } else {
        graph.stored_nodes += frame.nodes.size();
        if (graph.stored_nodes > max_nodes) {
          log::warn(kTarget, "[TimelineCompiler] Stopped at frame {}: over {} nodes", i, max_nodes);
          return std::unexpected(timeline_too_large(max_nodes));
        }
      }
    }
    frame.frame_index = saturate_u32(i);
    node_total += frame.nodes.size();
    sprite_ref_total += frame.sprite_refs.size();
    graph.frames.push_back(std::move(frame));
  }

  const std::size_t compiled = graph.frames.size();
  log::info(kTarget, "[TimelineCompiler] Compiled {} frames, {} render nodes avg, {} sprite refs", compiled,
            compiled == 0 ? 0 : node_total / compiled, sprite_ref_total);

  graph.frame_rate = movie.frame_rate;
  graph.total_frames = compiled == 0 ? movie.total_frames : saturate_u32(compiled);
  graph.width = movie.width;
  graph.height = movie.height;
  graph.background = movie.background;
  return graph;
}

}  // namespace kestrel
