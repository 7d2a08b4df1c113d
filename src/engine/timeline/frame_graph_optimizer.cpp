#include "engine/timeline/frame_graph_optimizer.h"

#include "base/log.h"
#include "swf/twips.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

namespace kestrel {
namespace {

constexpr std::string_view kTarget = log::targets::kFrameGraphOptimizer;

// Matrix values within this many units count as the same placement (unchanged nodes, merging).
constexpr std::int64_t kMatrixTolerance = 10;
// A node moved noticeably when its translation changed by more than a pixel or its scale by
// more than this many 16.16 units.
constexpr std::int64_t kMoveTwips = swf::kTwipsPerPixel;
constexpr std::int64_t kMoveScale = 50;
// Frames at least this similar to the frame before them are merged into the last kept frame.
constexpr float kMergeSimilarity = 0.98F;

// Current minus previous, in 64 bits: two i32 values can lie 2^32 − 1 apart.
struct MatrixDelta {
  std::int64_t a, b, c, d, tx, ty;
};

MatrixDelta delta(const Matrix& current, const Matrix& previous) {
  const auto sub = [](std::int32_t x, std::int32_t y) { return std::int64_t{x} - std::int64_t{y}; };
  return {sub(current.a, previous.a), sub(current.b, previous.b),   sub(current.c, previous.c),
          sub(current.d, previous.d), sub(current.tx, previous.tx), sub(current.ty, previous.ty)};
}

bool all_within(const MatrixDelta& m, std::int64_t limit) {
  return std::abs(m.a) <= limit && std::abs(m.b) <= limit && std::abs(m.c) <= limit && std::abs(m.d) <= limit &&
         std::abs(m.tx) <= limit && std::abs(m.ty) <= limit;
}

// Skew (b, c) is not looked at.
bool moved_noticeably(const MatrixDelta& m) {
  return std::abs(m.tx) > kMoveTwips || std::abs(m.ty) > kMoveTwips || std::abs(m.a) > kMoveScale ||
         std::abs(m.d) > kMoveScale;
}

bool unchanged(const OptimizedNode& current, const OptimizedNode& previous) {
  return current.character_id == previous.character_id &&
         all_within(delta(current.matrix, previous.matrix), kMatrixTolerance) &&
         current.color_transform == previous.color_transform && current.clip_depth == previous.clip_depth;
}

MotionVector motion_of(const OptimizedNode& current, const OptimizedNode& previous, const MatrixDelta& m) {
  MotionVector v;
  v.previous_matrix = previous.matrix;
  v.current_matrix = current.matrix;
  v.depth = current.depth;
  v.character_id = current.character_id;
  const float dx = static_cast<float>(m.tx);
  const float dy = static_cast<float>(m.ty);
  const float da = static_cast<float>(m.a);
  const float dd = static_cast<float>(m.d);
  constexpr float kFixed = 65536.0F;
  if (std::abs(da) > 10) {
    if (std::abs(dd) > 10) {
      v.kind = MotionKind::Other;
    } else {
      v.kind = MotionKind::HorizontalScale;
      v.value1 = da / kFixed;
    }
  } else if (std::abs(dd) > 10) {
    v.kind = MotionKind::VerticalScale;
    v.value1 = v.value2 = dd / kFixed;
  } else if (std::abs(dx) > 1 || std::abs(dy) > 1) {
    v.kind = MotionKind::Translation;
    v.value1 = dx / swf::kTwipsPerPixel;
    v.value2 = dy / swf::kTwipsPerPixel;
  } else {
    v.kind = MotionKind::Other;
  }
  return v;
}

// A compiled frame's nodes by depth. Compiled frames hold one node per depth; should a graph hold
// two, the later one stands, as it would when the frame is installed.
using DepthIndex = FrameGraphOptimizer::DepthIndex;

void index_nodes(const std::vector<OptimizedNode>& nodes, DepthIndex& index) {
  index.clear();
  index.reserve(nodes.size());
  for (const OptimizedNode& node : nodes) index[node.depth] = &node;
}

bool indexed(const DepthIndex& index, const OptimizedNode& node) {
  const auto it = index.find(node.depth);
  return it != index.end() && it->second == &node;
}

const OptimizedNode* find(const DepthIndex& index, std::uint16_t depth) {
  const auto it = index.find(depth);
  return it == index.end() ? nullptr : it->second;
}

// Fills added, removed, changed and motion. The lists follow the nodes' order in their frames.
void diff(const std::vector<OptimizedNode>& previous_nodes, const DepthIndex& previous,
          const std::vector<OptimizedNode>& nodes, const DepthIndex& current, OptimizedFrame& out) {
  for (const OptimizedNode& node : previous_nodes) {
    if (indexed(previous, node) && !current.contains(node.depth)) out.removed.push_back(node.depth);
  }
  for (const OptimizedNode& node : nodes) {
    if (!indexed(current, node)) continue;
    const OptimizedNode* before = find(previous, node.depth);
    if (before == nullptr) {
      out.added.push_back(node);
      continue;
    }
    if (unchanged(node, *before)) continue;
    out.changed.push_back(node);
    if (node.character_id != before->character_id) continue;
    const MatrixDelta m = delta(node.matrix, before->matrix);
    if (moved_noticeably(m)) out.motion.push_back(motion_of(node, *before, m));
  }
}

// Each depth whose character stayed scores 1 when it barely moved and 0.5 when it moved; the sum
// is divided by the larger number of depths, so added and removed depths lower the score.
float similarity(const DepthIndex& previous, const DepthIndex& current) {
  if (previous.empty() && current.empty()) return 1.0F;
  if (previous.empty() || current.empty()) return 0.0F;
  float sum = 0;
  for (const auto& [depth, node] : current) {
    const OptimizedNode* before = find(previous, depth);
    if (before == nullptr || before->character_id != node->character_id) continue;
    sum += moved_noticeably(delta(node->matrix, before->matrix)) ? 0.5F : 1.0F;
  }
  return sum / static_cast<float>(std::max(previous.size(), current.size()));
}

// Placements counted across the whole timeline, keyed by character and matrix rounded to the
// nearest multiple of 5 units, to report how many repeat.
struct PlacementKey {
  std::uint16_t character_id;
  std::array<std::int32_t, 6> matrix;
  bool operator==(const PlacementKey&) const = default;
};

struct PlacementKeyHash {
  std::size_t operator()(const PlacementKey& k) const {
    std::size_t h = k.character_id;
    for (std::int32_t v : k.matrix) h = h * 1000003U ^ static_cast<std::uint32_t>(v);
    return h;
  }
};

// ((v + 2) ÷ 5) × 5 with the division truncating toward zero; in 64 bits, then back in range.
std::int32_t quantise(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 2) / 5 * 5); }

PlacementKey placement_key(const OptimizedNode& node) {
  const Matrix& m = node.matrix;
  return {node.character_id,
          {quantise(m.a), quantise(m.b), quantise(m.c), quantise(m.d), quantise(m.tx), quantise(m.ty)}};
}

}  // namespace

class FrameGraphOptimizer::PlacementCounter {
 public:
  void count(const OptimizedNode& node) {
    std::uint8_t& seen = seen_[placement_key(node)];
    if (seen < 2) ++seen;
  }
  std::size_t repeated() const {
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [](const auto& entry) { return entry.second >= 2; }));
  }

 private:
  // Capped at 2: only "seen at least twice" is reported.
  std::unordered_map<PlacementKey, std::uint8_t, PlacementKeyHash> seen_;
};

namespace {

void add_saturating(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Merging compares a frame with the last kept frame, position by position; colour transforms and
// clip depths are not compared.
bool same_layout(const std::vector<OptimizedNode>& nodes, const std::vector<OptimizedNode>& kept) {
  if (nodes.size() != kept.size()) return false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const OptimizedNode& a = nodes[i];
    const OptimizedNode& b = kept[i];
    if (a.depth != b.depth || a.character_id != b.character_id ||
        !all_within(delta(a.matrix, b.matrix), kMatrixTolerance)) {
      return false;
    }
  }
  return true;
}

// `nodes` are the frame's own (not yet copied into it).
bool merges_into(const OptimizedFrame& frame, const std::vector<OptimizedNode>& nodes, const OptimizedFrame& kept) {
  return frame.similarity >= kMergeSimilarity || (!frame.structural_change && same_layout(nodes, kept.nodes.vec()));
}

std::uint32_t saturate_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void FrameGraphOptimizer::extend(const FrameGraph& graph) {
  // The placement table only feeds the summary record.
  if (!placements_ && log::enabled(log::Level::Info)) placements_ = std::make_shared<PlacementCounter>();
  static const std::vector<OptimizedNode> no_nodes;

  for (std::size_t i = result_.source_frames; i < graph.frames.size(); ++i) {
    const CompiledFrame& compiled = graph.frames[i];
    const std::vector<OptimizedNode>& previous_nodes = i == 0 ? no_nodes : graph.frames[i - 1].nodes.vec();
    index_nodes(compiled.nodes.vec(), current_);

    OptimizedFrame frame;
    diff(previous_nodes, previous_, compiled.nodes.vec(), current_, frame);
    for (const OptimizedNode& node : compiled.nodes) {
      if (node.kind.code == CharacterKind::Bitmap) add_saturating(result_.bitmap_usage[node.character_id]);
      if (placements_) placements_->count(node);
    }
    frame.similarity = i == 0 ? 1.0F : similarity(previous_, current_);
    frame.frame_index = saturate_u32(i);
    frame.structural_change = compiled.structural_change;

    // Merged frames are decided at once, so their node lists are never copied.
    if (!result_.frames.empty() && merges_into(frame, compiled.nodes.vec(), result_.frames.back())) {
      add_saturating(result_.frames.back().hold_count);
    } else {
      frame.nodes = compiled.nodes;
      result_.frames.push_back(std::move(frame));
    }
    std::swap(previous_, current_);
    result_.source_frames = i + 1;
  }
  result_.frame_rate = graph.frame_rate;
  result_.total_frames = graph.total_frames;
  result_.width = graph.width;
  result_.height = graph.height;
  result_.background = graph.background;
}

void FrameGraphOptimizer::finish() {
  const std::size_t kept = result_.frames.size();
  result_.reduction_percent =
      result_.source_frames == 0
          ? 0.0F
          : static_cast<float>((1.0 - static_cast<double>(kept) / static_cast<double>(result_.source_frames)) * 100.0);
  previous_.clear();
  current_.clear();
  if (placements_) {
    std::size_t motion_vectors = 0;
    for (const OptimizedFrame& frame : result_.frames) motion_vectors += frame.motion.size();
    log::info(kTarget,
              "[FrameGraphOptimizer] {} -> {} frames ({:.1f}% reduction), {} reused subtrees, {} motion vectors",
              result_.source_frames, kept, result_.reduction_percent, placements_->repeated(), motion_vectors);
    placements_.reset();
  }
}

OptimizedFrameGraph FrameGraphOptimizer::optimize(const FrameGraph& graph) {
  FrameGraphOptimizer optimizer;
  optimizer.extend(graph);
  optimizer.finish();
  return std::move(optimizer.result_);
}

}  // namespace kestrel
