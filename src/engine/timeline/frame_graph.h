#pragma once
// The compiled root timeline. For every root frame: the display-list changes the frame makes and
// the complete, flattened list of what is on the stage once they are applied, so that any frame's
// display list can be installed without replaying the frames before it.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/movie/display_list.h"

namespace kestrel {

struct SwfMovie;

// What kind of character a node places. The codes are stable: other parts of the engine and the
// logs use the numbers.
enum class CharacterKind : std::uint16_t {
  Shape = 0,
  Sprite = 1,
  Bitmap = 2,
  Text = 3,
  VideoStream = 4,
  Button = 5,
  Other = 6,  // a font, or an id missing from the dictionary
};

struct NodeKind {
  CharacterKind code = CharacterKind::Other;
  std::uint16_t sprite_frames = 0;  // the sprite's num_frames; 0 for every other kind
  bool operator==(const NodeKind&) const = default;
};

// One placed character of a compiled or optimised frame. Fixed size: it holds no instance name
// and no ratio, which nothing downstream of the compiler reads.
struct OptimizedNode {
  std::optional<std::uint16_t> clip_depth;
  NodeKind kind;
  Matrix matrix;
  ColorTransform color_transform;
  std::uint16_t depth = 0;
  std::uint16_t character_id = 0;
  bool operator==(const OptimizedNode&) const = default;
};

// One sprite placed in a frame.
struct SpriteRef {
  std::uint16_t character_id = 0;
  std::uint16_t depth = 0;
  Matrix matrix;
  ColorTransform color_transform;
  std::uint16_t frame_count = 0;  // the sprite's num_frames
  bool operator==(const SpriteRef&) const = default;
};

// One display-list change of a frame.
struct TimelineEntry {
  // A complete node to put at its depth.
  using Node = RenderNode;
  // The parts of the placement at `depth` to change; each present exactly when the item had it.
  struct Modify {
    std::optional<Matrix> matrix;
    std::optional<std::uint16_t> ratio;
    std::optional<std::uint16_t> clip_depth;
    std::optional<ColorTransform> color_transform;
    std::uint16_t depth = 0;
    bool operator==(const Modify&) const = default;
  };
  using Remove = FrameItem::Remove;

  std::variant<Node, Modify, Remove> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const TimelineEntry&) const = default;
};

struct CompiledFrame {
  std::vector<TimelineEntry> entries;  // in item order
  std::vector<OptimizedNode> nodes;    // the stage after the changes, ascending depth
  std::vector<SpriteRef> sprite_refs;  // the sprites among `nodes`, same order
  std::uint32_t frame_index = 0;
  // Some entry places, replaces or removes (is not a Modify).
  bool structural_change = false;
};

struct FrameGraph {
  std::vector<CompiledFrame> frames;  // one per root frame, in timeline order
  double frame_rate = 0;
  // The number of compiled frames; the movie's total_frames when it has no frames.
  std::uint32_t total_frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rgba8 background{255, 255, 255, 255};
};

class TimelineCompiler {
 public:
  // Replays the movie's root timeline once, frame by frame. It cannot fail.
  static FrameGraph compile(const SwfMovie& movie);
};

}  // namespace kestrel
