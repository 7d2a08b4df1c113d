/*
 * Builds frame items from plain values; fields a test does not name stay absent in the item.
 */
#include "support/frame_items.h"

#include <utility>

namespace kestrel::test {

FrameItem place_item(PlaceAction action, std::uint16_t depth, PlaceFields fields) {
  FrameItem::Place p;
  p.name = std::move(fields.name);
  p.matrix = fields.matrix;
  p.ratio = fields.ratio;
  p.clip_depth = fields.clip_depth;
  p.action = action;
  p.color_transform = fields.color_transform;
  p.depth = depth;
  return FrameItem{std::move(p)};
}

FrameItem place_item(std::uint16_t character, std::uint16_t depth, PlaceFields fields) {
  // Going through the other overload keeps the copying of the fields in one place.
  return place_item(PlaceAction::place(character), depth, std::move(fields));
}

FrameItem remove_item(std::uint16_t depth, std::optional<std::uint16_t> character) {
  // Remove takes the character before the depth, the reverse of this function's parameters.
  return FrameItem{FrameItem::Remove{character, depth}};
}

FrameItem show_item() { return FrameItem{FrameItem::ShowFrame{}}; }

}  // namespace kestrel::test
