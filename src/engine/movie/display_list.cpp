/*
 * Tags become frame items once, and the items are then replayed to build what is shown.
 * split_frames walks a tag list, takes each tag's item from convert_frame_tag and cuts the result
 * at every ShowFrame; place_action_of settles on the way what a PlaceObject does.
 * apply_frame_items runs items over a list the caller owns. Nothing here clears that list between
 * frames, so frames must be applied in timeline order.
 */
#include "engine/movie/display_list.h"

#include "base/overloaded.h"
#include "base/utf8.h"
#include "engine/movie/movie_diagnostics.h"
#include "swf/tag.h"

#include <fmt/format.h>

#include <utility>

namespace kestrel {

namespace {

// Builds the node afresh, so nothing of a former node at this depth survives: a matrix or colour
// transform the item lacks becomes the identity. Key and node depth come from the same field,
// which keeps them equal.
void place(DisplayList& list, const FrameItem::Place& item, std::uint16_t character_id) {
  list.insert_or_assign(item.depth, RenderNode{
                                        .name = item.name,
                                        .matrix = item.matrix.value_or(Matrix{}),
                                        .color_transform = item.color_transform.value_or(ColorTransform{}),
                                        .clip_depth = item.clip_depth,
                                        .ratio = item.ratio,
                                        .character_id = character_id,
                                        .depth = item.depth,
                                    });
}

void apply_place(DisplayList& list, const FrameItem::Place& item) {
  auto found = list.find(item.depth);
  switch (item.action.kind) {
    case PlaceAction::Kind::Place: place(list, item, item.action.character_id); return;
    // Without a node to change, the item is dropped. Otherwise an absent field means keep, not
    // reset: a node with ratio 10 given an item that carries only ratio 20 ends with ratio 20 and
    // its old matrix. The item's name is not read.
    case PlaceAction::Kind::Modify:
      if (found == list.end()) return;
      if (item.matrix) found->second.matrix = *item.matrix;
      if (item.color_transform) found->second.color_transform = *item.color_transform;
      if (item.ratio) found->second.ratio = item.ratio;
      if (item.clip_depth) found->second.clip_depth = item.clip_depth;
      return;
    case PlaceAction::Kind::Replace:
      // With nothing to replace, the item acts as a plain placing, and then its own name, ratio
      // and clip depth do count.
      if (found == list.end()) {
        place(list, item, item.action.character_id);
        return;
      }
      // The old node's name, clip depth and ratio stay; only the character and the
      // transforms the item carries change.
      found->second.character_id = item.action.character_id;
      if (item.matrix) found->second.matrix = *item.matrix;
      if (item.color_transform) found->second.color_transform = *item.color_transform;
      return;
  }
}

}  // namespace

const char* place_action_name(PlaceAction::Kind kind) {
  switch (kind) {
    case PlaceAction::Kind::Place: return "Place";
    case PlaceAction::Kind::Modify: return "Modify";
    case PlaceAction::Kind::Replace: return "Replace";
  }
  return "Place";
}

std::string describe_place_action(const PlaceAction& action) {
  if (action.kind == PlaceAction::Kind::Modify) return place_action_name(action.kind);
  return fmt::format("{}({})", place_action_name(action.kind), action.character_id);
}

PlaceAction place_action_of(const swf::PlaceObject& tag) {
  const std::uint16_t id = tag.character_id.value_or(0);
  // The move flag decides before the character does, so a tag with neither places character 0.
  if (tag.version == 1 || !tag.move) return PlaceAction::place(id);
  return tag.character_id ? PlaceAction::replace(id) : PlaceAction::modify();
}

std::vector<FrameItems> split_frames(const swf::TagList& tags, bool root) {
  std::vector<FrameItems> frames;
  FrameItems open;
  for (const swf::Tag& tag : tags) {
    auto item = convert_frame_tag(tag);
    if (!item || (root && item->get<FrameItem::SetBackgroundColor>() != nullptr)) continue;
    const bool ends_frame = item->get<FrameItem::ShowFrame>() != nullptr;
    open.push_back(std::move(*item));
    if (!ends_frame) continue;
    open.shrink_to_fit();  // the list grew by doubling and is kept as long as its frames
    frames.push_back(std::exchange(open, {}));
  }
  // Place, ShowFrame, Place thus gives two frames, of two items and of one; a list that yields no
  // items gives no frames.
  if (!open.empty()) frames.push_back(std::move(open));
  return frames;
}

// The visitor picks the handler of the tag's exact type. The generic one at the end takes only
// types without their own, so a further control tag yields nothing until it gets a handler here.
std::optional<FrameItem> convert_frame_tag(const swf::Tag& tag) {
  return std::visit(
      Overloaded{
          [](const swf::ShowFrame&) -> std::optional<FrameItem> { return FrameItem{FrameItem::ShowFrame{}}; },
          [](const swf::SetBackgroundColor& t) -> std::optional<FrameItem> {
            return FrameItem{FrameItem::SetBackgroundColor{t.color}};
          },
          [](const swf::PlaceObject& t) -> std::optional<FrameItem> {
            FrameItem::Place p;
            if (t.name) p.name = utf8_lossy(*t.name);
            p.matrix = t.matrix;
            p.ratio = t.ratio;
            p.clip_depth = t.clip_depth;
            p.action = place_action_of(t);
            p.color_transform = t.color_transform;
            p.depth = t.depth;
            return FrameItem{std::move(p)};
          },
          [](const swf::RemoveObject& t) -> std::optional<FrameItem> {
            FrameItem::Remove r;
            r.character_id = t.character_id;
            r.depth = t.depth;
            return FrameItem{r};
          },
          [](const swf::VideoFrame& t) -> std::optional<FrameItem> {
            FrameItem::VideoFrame v;
            v.data = t.data;
            v.stream_id = t.stream_id;
            v.frame_num = t.frame_num;
            return FrameItem{std::move(v)};
          },
          [](const auto&) -> std::optional<FrameItem> { return std::nullopt; },
      },
      tag.variant());
}

// Removal goes by depth alone: the item's character id is not compared, and an empty depth stays
// as it is. Background, ShowFrame and video items change nothing in the list.
void apply_frame_items(DisplayList& list, const std::vector<FrameItem>& items) {
  for (const FrameItem& item : items) {
    if (const auto* p = item.get<FrameItem::Place>()) {
      apply_place(list, *p);
    } else if (const auto* r = item.get<FrameItem::Remove>()) {
      list.erase(r->depth);
    }
  }
}

// SetBackgroundColor, third in the variant, prints as "3" and VideoFrame as "5", so reordering the
// variant changes the log.
std::optional<std::string> describe_frame_item(const FrameItem& item) {
  if (const auto* p = item.get<FrameItem::Place>()) {
    return fmt::format("Place({}, depth={})", describe_place_action(p->action), p->depth);
  }
  if (const auto* r = item.get<FrameItem::Remove>()) {
    return fmt::format("Remove(depth={}, char={})", r->depth, movie_log::debug_optional(r->character_id));
  }
  if (item.get<FrameItem::ShowFrame>()) return std::nullopt;
  // Any other item by its number in the variant's declaration order, counted from 1.
  return fmt::format("{}", item.value.index() + 1);
}

}  // namespace kestrel
