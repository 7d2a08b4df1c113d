#pragma once
// Frame items and display lists. A frame of the root timeline or of a sprite is the ordered list
// of its control tags, each turned into a FrameItem; a display list is what is placed at one
// moment, one RenderNode per occupied depth, in drawing order (ascending depth).

#include "swf/records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrel::swf {
struct Tag;
class TagList;
struct PlaceObject;
}  // namespace kestrel::swf

namespace kestrel {

// The SWF MATRIX (a, b, c, d in 16.16 fixed point, tx, ty in twips) and CXFORMWITHALPHA
// (8.8 multipliers, then adders), as the reader delivers them; default-constructed they are
// the identities.
using Matrix = swf::Matrix;
using ColorTransform = swf::CxForm;
// Red, green, blue, alpha.
using Rgba8 = swf::Rgba;

// An instance name: absent, or an immutable UTF-8 text shared by every copy of it (the place
// item, the node it makes, that node in every later frame's display list). A long crowded
// timeline holds millions of place items and compiled nodes, so each carries one pointer for its
// name, not a string of its own. Reads like an optional string.
class InstanceName {
 public:
  InstanceName() = default;
  InstanceName(std::nullopt_t) {}  // NOLINT: written like an optional
  InstanceName(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
  InstanceName(const char* text) : InstanceName(std::string(text)) {}                              // NOLINT
  InstanceName(const std::optional<std::string>& text) {                                           // NOLINT
    if (text) text_ = std::make_shared<const std::string>(*text);
  }

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  std::string value_or(std::string_view absent) const { return text_ ? *text_ : std::string(absent); }

  friend bool operator==(const InstanceName& a, const InstanceName& b) {
    return a.has_value() == b.has_value() && (!a || a.text_ == b.text_ || *a == *b);
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// What a place item does at its depth.
struct PlaceAction {
  enum class Kind : std::uint8_t {
    Place,    // put a new character at the depth
    Modify,   // change the character already there
    Replace,  // put another character at an occupied depth
  };
  Kind kind = Kind::Place;
  // The character placed; 0 and unused for Modify.
  std::uint16_t character_id = 0;

  static constexpr PlaceAction place(std::uint16_t id) { return {Kind::Place, id}; }
  static constexpr PlaceAction modify() { return {Kind::Modify, 0}; }
  static constexpr PlaceAction replace(std::uint16_t id) { return {Kind::Replace, id}; }
  bool operator==(const PlaceAction&) const = default;
};

// "Place", "Modify", "Replace".
const char* place_action_name(PlaceAction::Kind kind);
// "Place(3)", "Modify", "Replace(3)".
std::string describe_place_action(const PlaceAction& action);
// The action a PlaceObject tag's flags name: a character without the move flag places,
// the move flag without a character modifies, both replace; version 1 always places.
PlaceAction place_action_of(const swf::PlaceObject& tag);

// One control tag of a frame.
struct FrameItem {
  // PlaceObject (all versions).
  struct Place {
    InstanceName name;  // UTF-8, malformed sequences replaced by U+FFFD
    std::optional<Matrix> matrix;
    std::optional<std::uint16_t> ratio;
    std::optional<std::uint16_t> clip_depth;
    PlaceAction action;
    std::optional<ColorTransform> color_transform;
    std::uint16_t depth = 0;
    bool operator==(const Place&) const = default;
  };
  // RemoveObject (the character id is present for version 1 only).
  struct Remove {
    std::optional<std::uint16_t> character_id;
    std::uint16_t depth = 0;
    bool operator==(const Remove&) const = default;
  };
  struct SetBackgroundColor {
    Rgba8 color;
    bool operator==(const SetBackgroundColor&) const = default;
  };
  // The end of a frame.
  struct ShowFrame {
    bool operator==(const ShowFrame&) const = default;
  };
  struct VideoFrame {
    std::vector<std::uint8_t> data;
    std::uint16_t stream_id = 0;
    std::uint16_t frame_num = 0;
    bool operator==(const VideoFrame&) const = default;
  };

  std::variant<Place, Remove, SetBackgroundColor, ShowFrame, VideoFrame> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const FrameItem&) const = default;
};

using FrameItems = std::vector<FrameItem>;

// One placed character; the record of a display list and of every compiled frame.
struct RenderNode {
  InstanceName name;
  Matrix matrix;
  ColorTransform color_transform;
  // The highest depth this node masks.
  std::optional<std::uint16_t> clip_depth;
  // Morph position or video frame; carried, not interpreted here.
  std::optional<std::uint16_t> ratio;
  std::uint16_t character_id = 0;
  // Equal to the node's key in its display list.
  std::uint16_t depth = 0;
  bool operator==(const RenderNode&) const = default;
};

// Depth to node, iterated in drawing order (lower depths first).
using DisplayList = std::map<std::uint16_t, RenderNode>;

// The frame item of one control tag (ShowFrame, SetBackgroundColor, PlaceObject, RemoveObject,
// VideoFrame); nothing for every other tag.
std::optional<FrameItem> convert_frame_tag(const swf::Tag& tag);

// The frames of a timeline's tag list, as a movie load cuts them: each ShowFrame ends a frame (as
// its last item), and items after the last ShowFrame make one more. The root timeline (`root`)
// keeps no SetBackgroundColor items: its colour is the whole movie's.
std::vector<FrameItems> split_frames(const swf::TagList& tags, bool root = false);

// Advances a display list by a sequence of items, in order; each item sees the list as the
// items before it left it.
void apply_frame_items(DisplayList& list, const std::vector<FrameItem>& items);

// The diagnostic description of an item ("Place(Place(3), depth=1)", "Remove(depth=2,
// char=None)"); nothing for a ShowFrame item.
std::optional<std::string> describe_frame_item(const FrameItem& item);

}  // namespace kestrel
