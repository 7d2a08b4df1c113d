/*
 * Turns the root frames of a movie into compiled frames, each holding its list of changes and the
 * flattened stage that results. compile_through drives the work: for each wanted frame
 * compile_next records the items as entries, applies the same items to the running display list
 * and flattens that list, sharing the previous frame's lists when the nodes are equal. Frames must
 * go in order, since each stage builds on the one before. New lists are paid for from a node
 * budget the caller owns, and finish runs once, after the last frame.
 */
#include "engine/timeline/frame_graph.h"

#include "base/log.h"
#include "base/overloaded.h"
#include "engine/movie/swf_movie.h"

#include <limits>

namespace kestrel {
namespace {

constexpr std::string_view kTarget = log::targets::kFrameGraph;

NodeKind kind_of(const Character& character) {
  return std::visit(Overloaded{
                        [](const Character::Shape&) { return NodeKind{CharacterKind::Shape}; },
                        [](const Character::Sprite& s) {
                          return NodeKind{CharacterKind::Sprite, s.num_frames};
                        },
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

// A placement without a matrix or colour transform gets default ones here because a Node is
// complete; append_entries passes a Modify's optionals through, so absent stays distinct from
// default.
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
      // The removal comes first, or an in-order reader would delete the new node: replacing depth
      // 5 with character 12 gives Remove at 5, then Node 12 at 5.
      add(entries, TimelineEntry::Remove{std::nullopt, place->depth});
      add(entries, node_entry(*place, place->action.character_id));
      break;
    case PlaceAction::Kind::Place: add(entries, node_entry(*place, place->action.character_id)); break;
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
  // Both lists take the order of this iteration and nothing sorts them later, so the ascending
  // depth of the nodes rests on it.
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

TimelineCompiler::TimelineCompiler(const SwfMovie& movie, std::uint64_t& node_budget, std::uint64_t max_nodes)
    : movie_(&movie), node_budget_(&node_budget), max_nodes_(max_nodes) {
  graph_.frame_rate = movie.frame_rate;
  graph_.total_frames = movie.total_frames;
  graph_.width = movie.width;
  graph_.height = movie.height;
  graph_.background = movie.background;
  if (movie.frames.empty()) finish();
}

bool TimelineCompiler::complete() const { return next_ >= movie_->frames.size(); }

Status TimelineCompiler::compile_through(std::uint32_t frame, const std::atomic<bool>* cancel) {
  if (failed_) return std::unexpected(*failed_);
  while (!complete() && next_ <= frame) {
    // Cancelling is not stored in failed_, so a later call resumes at next_.
    if (cancel != nullptr && cancel->load()) return std::unexpected(work_cancelled());
    if (auto compiled = compile_next(); !compiled) {
      // The error must be kept: the failed frame's items are already in running_ while next_ still
      // points at that frame, so a retry would apply them twice.
      failed_ = compiled.error();
      return compiled;
    }
    if (complete()) finish();
  }
  return {};
}

Status TimelineCompiler::compile_next() {
  const std::size_t i = next_;
  const FrameItems& items = movie_->frames[i];
  CompiledFrame frame;
  // Most items make one entry; a list grown by doubling would hold up to twice what it needs,
  // for every compiled frame of a long, crowded timeline.
  frame.entries.reserve(items.size());
  for (const FrameItem& item : items) append_entries(item, frame.entries);
  for (const TimelineEntry& entry : frame.entries) {
    if (entry.get<TimelineEntry::Modify>() == nullptr) frame.structural_change = true;
  }
  apply_frame_items(running_, items);
  // A frame without changes, or whose changes leave the stage as it was, shares the lists of
  // the frame before it.
  const CompiledFrame* previous = graph_.frames.empty() ? nullptr : &graph_.frames.back();
  if (previous != nullptr && frame.entries.empty()) {
    frame.nodes = previous->nodes;
    frame.sprite_refs = previous->sprite_refs;
  } else {
    flatten(*movie_, running_, frame);
    // A frame with entries can still end with equal nodes, for example after a Modify of the ratio
    // alone, which nodes do not hold. Sprite refs derive wholly from the nodes and the movie, so
    // equal nodes mean equal refs and both lists can be shared.
    if (previous != nullptr && frame.nodes == previous->nodes) {
      frame.nodes = previous->nodes;
      frame.sprite_refs = previous->sprite_refs;
    } else {
      // Checked before subtracting, since the unsigned budget would wrap below zero. With 10 left,
      // distinct lists of 4, 4 and 4 leave 6, then 2, and the third fails. Only the previous frame
      // is compared, so stages A, B, A pay for A twice.
      if (frame.nodes.size() > *node_budget_) {
        log::warn(kTarget, "[TimelineCompiler] Stopped at frame {}: over {} nodes", i, max_nodes_);
        return std::unexpected(timeline_too_large(max_nodes_));
      }
      *node_budget_ -= frame.nodes.size();
      graph_.stored_nodes += frame.nodes.size();
    }
  }
  frame.frame_index = saturate_u32(i);
  // Counts shared lists too, unlike stored_nodes: two frames sharing 4 nodes add 8 here and 4
  // there.
  node_total_ += frame.nodes.size();
  sprite_ref_total_ += frame.sprite_refs.size();
  // This may reallocate the vector, so previous must not be used past this point.
  graph_.frames.push_back(std::move(frame));
  ++next_;
  return {};
}

void TimelineCompiler::finish() {
  const std::size_t compiled = graph_.frames.size();
  running_.clear();
  log::info(kTarget, "[TimelineCompiler] Compiled {} frames, {} render nodes avg, {} sprite refs", compiled,
            compiled == 0 ? 0 : node_total_ / compiled, sprite_ref_total_);
  // Until now the graph carried the movie's own total; a movie without frames keeps it.
  graph_.total_frames = compiled == 0 ? movie_->total_frames : saturate_u32(compiled);
}

Result<FrameGraph> TimelineCompiler::compile(const SwfMovie& movie, std::uint64_t max_nodes) {
  std::uint64_t budget = max_nodes;
  TimelineCompiler compiler(movie, budget, max_nodes);
  KESTREL_TRY(compiler.compile_through(std::numeric_limits<std::uint32_t>::max()));
  return compiler.take_graph();
}

}  // namespace kestrel
