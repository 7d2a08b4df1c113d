#pragma once
// Frame items as the movie document holds them, for tests of the display list, the timeline
// compiler and the sprite timelines. Like test::place, a place item names what is placed first
// and the depth second; what else it carries is named by field.
//
//   {place_item(7, 3), place_item(PlaceAction::modify(), 3, {.matrix = kShift}), show_item()}

#include "engine/movie/display_list.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::test {

// What a place item carries besides its action and depth; all absent unless named.
struct PlaceFields {
  std::optional<Matrix> matrix;
  std::optional<ColorTransform> color_transform;
  std::optional<std::uint16_t> ratio;
  std::optional<std::uint16_t> clip_depth;
  std::optional<std::string> name;
};

FrameItem place_item(PlaceAction action, std::uint16_t depth, PlaceFields fields = {});
// A new character at the depth (PlaceAction::place).
FrameItem place_item(std::uint16_t character, std::uint16_t depth, PlaceFields fields = {});
// A RemoveObject of the depth; the character id is what a version 1 tag carries.
FrameItem remove_item(std::uint16_t depth, std::optional<std::uint16_t> character = std::nullopt);
FrameItem show_item();

}  // namespace kestrel::test
