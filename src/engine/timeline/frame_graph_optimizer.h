#pragma once
// The optimised root timeline: per compiled frame the difference to the frame before it, and the
// frames left once runs of near-identical consecutive frames are merged into one frame that holds
// for several. Every kept frame shares its compiled frame's node list, so a lookup
// that finds a frame draws what the compiled frame draws.

#include "engine/timeline/frame_graph.h"

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kestrel {

enum class MotionKind : std::uint32_t {
  Translation = 0,
  HorizontalScale = 1,
  VerticalScale = 2,
  Other = 3,
};

// How a node that kept its character moved since the previous compiled frame.
struct MotionVector {
  MotionKind kind = MotionKind::Other;
  // Translation: Δtx ÷ 20 (pixels); horizontal scale: Δa ÷ 65536; vertical scale: Δd ÷ 65536.
  float value1 = 0;
  // Translation: Δty ÷ 20 (pixels); vertical scale: Δd ÷ 65536; 0 otherwise.
  float value2 = 0;
  Matrix previous_matrix;
  Matrix current_matrix;
  std::uint16_t depth = 0;
  std::uint16_t character_id = 0;
  bool operator==(const MotionVector&) const = default;
};

struct OptimizedFrame {
  // Differences to the previous compiled frame, in no particular order.
  std::vector<OptimizedNode> added;    // nodes at depths the previous frame did not use
  std::vector<std::uint16_t> removed;  // depths the previous frame used and this one does not
  std::vector<OptimizedNode> changed;  // nodes at shared depths that are not unchanged
  std::vector<MotionVector> motion;    // changed nodes that kept their character and moved
  std::uint32_t frame_index = 0;       // the compiled frame this frame came from
  std::uint32_t hold_count = 1;        // compiled frames it stands for: itself and those merged into it
  NodeList nodes;                      // the compiled frame's node list (shared, not copied)
  float similarity = 1;                // to the previous compiled frame, 0 to 1
  bool structural_change = false;
};

struct OptimizedFrameGraph {
  std::vector<OptimizedFrame> frames;  // the kept frames, in timeline order
  // Placements of each bitmap character, summed over all compiled frames.
  std::map<std::uint16_t, std::uint32_t> bitmap_usage;
  double frame_rate = 0;
  std::uint64_t source_frames = 0;  // compiled frames read
  std::uint32_t total_frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rgba8 background{255, 255, 255, 255};
  // (1 − kept ÷ source) × 100; 0 without source frames.
  float reduction_percent = 0;
};

// Works through a frame graph as it grows: each call of extend reads the compiled frames added
// since the last one, so the cost of a frame does not depend on the frames after it.
class FrameGraphOptimizer {
 public:
  // Reads the frames of `graph` past those read before; the graph is the same one every time,
  // only ever appended to, and outlives the optimizer.
  void extend(const FrameGraph& graph);
  // After the last frame: the totals and the summary record.
  void finish();
  const OptimizedFrameGraph& result() const { return result_; }

  // Compares each compiled frame with the one before it and merges near-identical runs. It
  // cannot fail.
  static OptimizedFrameGraph optimize(const FrameGraph& graph);

  // A compiled frame's nodes by depth (pointers into the graph's shared, immutable lists).
  using DepthIndex = std::unordered_map<std::uint16_t, const OptimizedNode*>;

 private:
  // Placements keyed by character and rounded matrix, only for the summary record.
  class PlacementCounter;

  OptimizedFrameGraph result_;
  std::shared_ptr<PlacementCounter> placements_;
  DepthIndex previous_;
  DepthIndex current_;
};

}  // namespace kestrel
