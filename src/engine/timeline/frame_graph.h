#pragma once
// The compiled root timeline. For every root frame: the display-list changes the frame makes and
// the complete, flattened list of what is on the stage once they are applied, so that any frame's
// display list can be installed without replaying the frames before it.

#include "engine/movie/display_list.h"
#include "model/app_error.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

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

// An immutable list shared by every frame that shows the same stage, so that a timeline of many
// frames costs memory for its distinct states only, not for frames × occupied depths. Reads like
// a const vector; compares by content.
template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  SharedList() = default;
  SharedList(std::vector<T> items)  // NOLINT: implicit, a list is written like its vector
      : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {}
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  const std::vector<T>& vec() const { return items_ ? *items_ : none(); }
  const_iterator begin() const { return vec().begin(); }
  const_iterator end() const { return vec().end(); }
  std::size_t size() const { return vec().size(); }
  bool empty() const { return vec().empty(); }
  const T& operator[](std::size_t i) const { return vec()[i]; }
  // Both hold the very same list (not merely equal ones).
  bool shares(const SharedList& other) const { return items_ == other.items_; }

  friend bool operator==(const SharedList& a, const SharedList& b) { return a.shares(b) || a.vec() == b.vec(); }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.vec() == b; }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> none;
    return none;
  }
  std::shared_ptr<const std::vector<T>> items_;
};

using NodeList = SharedList<OptimizedNode>;

struct CompiledFrame {
  std::vector<TimelineEntry> entries;  // in item order
  NodeList nodes;                      // the stage after the changes, ascending depth
  SharedList<SpriteRef> sprite_refs;   // the sprites among `nodes`, same order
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
  // Nodes held in distinct node lists (a list shared by several frames counts once).
  std::uint64_t stored_nodes = 0;
};

// The most placed objects the compiled lists of one movie may hold: the root timeline's
// distinct stage states and every sprite's per-frame display lists together. A file of a few
// kilobytes can describe billions of them (thousands of depths changing over thousands of
// frames), so a load stops here with an error instead of exhausting memory.
inline constexpr std::uint64_t kMaxTimelineNodes = 8'000'000;

// The error of a timeline over the bound.
AppError timeline_too_large(std::uint64_t max_nodes);

// Compiles the root timeline frame by frame, only as far as it is asked: preparing a frame costs
// the frames up to it, never those after it, and frames once compiled stay, so a jump back
// finds its frame ready. The movie and the node budget must outlive the compiler.
class TimelineCompiler {
 public:
  // `node_budget` is what the distinct node lists may still hold; every new list lowers it, and
  // a list that does not fit fails the compile with timeline_too_large(`max_nodes`), the bound
  // the budget was made from. Sprite timelines may draw from the same budget.
  TimelineCompiler(const SwfMovie& movie, std::uint64_t& node_budget, std::uint64_t max_nodes = kMaxTimelineNodes);

  // Compiles the frames up to and including `frame` (all of them when it lies past the last).
  // `cancel`, when given, is looked at before every frame; once it is set the call stops with
  // nothing more compiled and answers the cancel error. A failure over the bound stays: every
  // later call answers it again.
  Status compile_through(std::uint32_t frame, const std::atomic<bool>* cancel = nullptr);
  // Every root frame is compiled.
  bool complete() const;
  // The frames compiled so far; its totals are those of the whole movie once complete().
  const FrameGraph& graph() const { return graph_; }
  FrameGraph take_graph() { return std::move(graph_); }

  // Replays the movie's whole root timeline once, frame by frame. A frame that leaves the stage
  // as the frame before it left it shares that frame's lists. Fails only when the distinct lists
  // would hold more than `max_nodes` nodes.
  static Result<FrameGraph> compile(const SwfMovie& movie, std::uint64_t max_nodes = kMaxTimelineNodes);

 private:
  Status compile_next();
  void finish();

  const SwfMovie* movie_;
  std::uint64_t* node_budget_;
  std::uint64_t max_nodes_;
  FrameGraph graph_;
  DisplayList running_;  // the stage after the last compiled frame
  std::size_t next_ = 0;
  std::size_t node_total_ = 0;
  std::size_t sprite_ref_total_ = 0;
  std::optional<AppError> failed_;
};

}  // namespace kestrel
