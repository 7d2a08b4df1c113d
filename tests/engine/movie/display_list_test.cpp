/*
 * Runs place, modify, replace and remove items against a display list and compares the node that a
 * depth holds afterwards with an expected one. Nodes are compared whole, so a field that is
 * changed or lost by mistake fails a row just as a wrong field does. Further tests check that the
 * list iterates by depth, how a frame item is described as text, and how tags from the reader turn
 * into frame items. The table rows share constant transforms and one prepared node, and each row
 * starts from a fresh list.
 */
#include "engine/movie/display_list.h"

#include "support/frame_items.h"
#include "swf/tag.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using test::place_item;
using test::remove_item;

// A node with identity transforms, then `edit` applied.
template <class Edit>
RenderNode node(std::uint16_t id, std::uint16_t depth, Edit edit) {
  // The edit runs after id and depth are set, so a caller's lambda names just the fields that
  // differ from a default node and could still override those two.
  RenderNode n;
  n.character_id = id;
  n.depth = depth;
  edit(n);
  return n;
}
RenderNode node(std::uint16_t id, std::uint16_t depth) {
  return node(id, depth, [](RenderNode&) {});
}

// The two matrices differ in their scale entries (65536 against 131072) and in their offsets (200,
// 400 against 0, 0), so an old matrix that is kept by mistake cannot pass for the new one.
constexpr Matrix kShift{65536, 0, 0, 65536, 200, 400};
constexpr Matrix kScale{131072, 0, 0, 131072, 0, 0};
constexpr ColorTransform kHalf{128, 128, 128, 256, 0, 0, 0, 0};

// The node an existing depth 5 holds before each row's items run.
RenderNode old_node() {
  // Name, matrix, colour transform, clip depth and ratio are all given a value of their own here,
  // so that a row can tell a kept field from one that was reset.
  return node(1, 5, [](RenderNode& n) {
    n.name = "old";
    n.matrix = kShift;
    n.color_transform = kHalf;
    n.clip_depth = 9;
    n.ratio = 3;
  });
}

// One row of the table: its items are applied in one call, in the order listed, so a row with two
// items also checks that the second acts on the result of the first.
struct Case {
  const char* what;
  bool occupied;  // depth 5 holds old_node() before the items run
  std::vector<FrameItem> items;
  std::optional<RenderNode> expected;  // what depth 5 holds afterwards
};

// The rules under test: place writes a new node and keeps nothing of the old one, modify needs a
// node to act on, replace changes an existing node but creates one at an empty depth, and remove
// goes by depth alone.
TEST(ApplyFrameItems, PlaceModifyReplaceRemoveAtOccupiedAndEmptyDepths) {
  const RenderNode old = old_node();
  const std::vector<Case> cases = {
      {"place at empty depth without transforms gets identities",
       false,
       {place_item(PlaceAction::place(2), 5)},
       node(2, 5)},
      {"place at occupied depth replaces the node whole",
       true,
       {place_item(PlaceAction::place(2), 5, {.matrix = kScale, .name = "new"})},
       node(2, 5,
            [](RenderNode& n) {
              // Ratio 3, clip depth 9 and the colour transform of the old node must be gone, since
              // the expected node is built afresh and not from a copy of the old one.
              n.name = "new";
              n.matrix = kScale;
            })},
      {"modify at empty depth does nothing",
       false,
       {place_item(PlaceAction::modify(), 5, {.matrix = kScale})},
       std::nullopt},
      {"modify changes only what it carries",
       true,
       {place_item(PlaceAction::modify(), 5, {.matrix = kScale})},
       [&] {
         // Starting from a copy of the old node states the rule directly: what the item does not
         // carry has to survive.
         RenderNode n = old;
         n.matrix = kScale;
         return n;
       }()},
      {"modify with ratio 0 and clip depth",
       true,
       {place_item(PlaceAction::modify(), 5,
                   {.color_transform = ColorTransform{}, .ratio = 0, .clip_depth = 7, .name = "ignored"})},
       [&] {
         // Ratio 0 is a value that was sent, not a missing one, so it must overwrite the old 3.
         // The name the item carries is dropped and the node stays "old".
         RenderNode n = old;
         n.color_transform = ColorTransform{};
         n.ratio = 0;
         n.clip_depth = 7;
         return n;
       }()},
      {"replace keeps name, ratio, clip depth and colour transform",
       true,
       {place_item(PlaceAction::replace(8), 5, {.matrix = kScale, .ratio = 11, .clip_depth = 12, .name = "ignored"})},
       [&] {
         // The item carries ratio 11, clip depth 12 and a name, but an occupied depth takes just
         // the matrix and the character id from it, so ratio stays 3 and clip depth 9.
         RenderNode n = old;
         n.matrix = kScale;
         n.character_id = 8;
         return n;
       }()},
      {"replace at empty depth acts as place",
       false,
       {place_item(PlaceAction::replace(8), 5,
                   {.color_transform = kHalf, .ratio = 4, .clip_depth = 6, .name = "named"})},
       node(8, 5,
            [](RenderNode& n) {
              // With no node to keep fields from, the name, ratio and clip depth that a replace
              // drops at an occupied depth are taken here. The item has no matrix, so the node
              // keeps the default one.
              n.name = "named";
              n.color_transform = kHalf;
              n.clip_depth = 6;
              n.ratio = 4;
            })},
      {"remove ignores the character id", true, {remove_item(5, 99)}, std::nullopt},
      {"remove at empty depth", false, {remove_item(5)}, std::nullopt},
      {"later item wins: place then remove",
       false,
       {place_item(PlaceAction::place(2), 5), remove_item(5)},
       std::nullopt},
      {"later item wins: remove then place", true, {remove_item(5), place_item(PlaceAction::place(3), 5)}, node(3, 5)},
      {"show frame and background do nothing",
       true,
       {FrameItem{FrameItem::ShowFrame{}}, FrameItem{FrameItem::SetBackgroundColor{Rgba8{1, 2, 3, 255}}}},
       old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayList list;
    list[1] = node(40, 1);  // a neighbour no row touches
    if (c.occupied) list[5] = old;
    apply_frame_items(list, c.items);
    // Presence is asserted before indexing, because indexing is also how the entry was written and
    // so cannot show that it was still there.
    ASSERT_EQ(list.count(1), 1u);
    EXPECT_EQ(list[1], node(40, 1));
    if (c.expected) {
      ASSERT_EQ(list.count(5), 1u);
      EXPECT_EQ(list.at(5), *c.expected);
    } else {
      // The entry itself must be gone; a blank node left behind at depth 5 would fail.
      EXPECT_EQ(list.count(5), 0u);
    }
  }
}

TEST(ApplyFrameItems, IteratesInAscendingDepth) {
  DisplayList list;
  // The items arrive in the depth order 30, 2, 65535, 0, which includes both ends of the 16-bit
  // range. Read back by depth the ids must be 4, 2, 1, 3.
  apply_frame_items(list, {place_item(PlaceAction::place(1), 30), place_item(PlaceAction::place(2), 2),
                           place_item(PlaceAction::place(3), 65535), place_item(PlaceAction::place(4), 0)});
  std::vector<std::uint16_t> ids;
  for (const auto& [depth, node] : list) {
    // The depth is held twice, as the key and inside the node, and the two must agree.
    EXPECT_EQ(depth, node.depth);
    ids.push_back(node.character_id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{4, 2, 1, 3}));
}

TEST(DescribeFrameItem, Forms) {
  EXPECT_EQ(describe_frame_item(place_item(PlaceAction::place(3), 1)), "Place(Place(3), depth=1)");
  EXPECT_EQ(describe_frame_item(place_item(PlaceAction::modify(), 2)), "Place(Modify, depth=2)");
  EXPECT_EQ(describe_frame_item(place_item(PlaceAction::replace(7), 4)), "Place(Replace(7), depth=4)");
  EXPECT_EQ(describe_frame_item(remove_item(2)), "Remove(depth=2, char=None)");
  EXPECT_EQ(describe_frame_item(remove_item(2, 9)), "Remove(depth=2, char=Some(9))");
  // ShowFrame has no text at all, which is different from an empty string.
  EXPECT_EQ(describe_frame_item(FrameItem{FrameItem::ShowFrame{}}), std::nullopt);
  EXPECT_EQ(describe_frame_item(FrameItem{FrameItem::SetBackgroundColor{}}), "3");
  EXPECT_EQ(describe_frame_item(FrameItem{FrameItem::VideoFrame{}}), "5");
}

// ---- frame items from reader tags ----

swf::PlaceObject place_tag(std::uint8_t version, bool move, std::optional<std::uint16_t> id) {
  // Depth is fixed at 3, which the loop over the cases checks on every converted item; version,
  // move and character id are what the cases vary.
  swf::PlaceObject p;
  p.code = version == 1 ? 4 : 26;
  p.version = version;
  p.move = move;
  p.depth = 3;
  p.character_id = id;
  return p;
}

// Checks how the move flag and the character id together choose the action, then that optional
// fields pass through, and last which other tags yield an item.
TEST(ConvertFrameTag, PlaceActionsNamesAndOtherControlTags) {
  struct Case {
    const char* what;
    swf::PlaceObject tag;
    PlaceAction action;
  };
  const std::vector<Case> cases = {
      {"version 1 always places", place_tag(1, true, 4), PlaceAction::place(4)},
      {"character without move places", place_tag(2, false, 4), PlaceAction::place(4)},
      {"move without character modifies", place_tag(3, true, std::nullopt), PlaceAction::modify()},
      {"move with character replaces", place_tag(2, true, 4), PlaceAction::replace(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto item = convert_frame_tag(swf::Tag{c.tag});
    ASSERT_TRUE(item);
    // The typed get returns a pointer, null when the item holds another kind, so it is asserted
    // before the two reads through it.
    ASSERT_NE(item->get<FrameItem::Place>(), nullptr);
    EXPECT_EQ(item->get<FrameItem::Place>()->action, c.action);
    EXPECT_EQ(item->get<FrameItem::Place>()->depth, 3);
  }

  swf::PlaceObject named = place_tag(2, false, 1);
  // Five bytes: a, FF, b, E2, 82. The literal is split because a hex escape takes every hex digit
  // that follows, and "\xFFb" would swallow the b. FF can never occur in UTF-8, and E2 82 is a
  // three-byte sequence cut after two.
  named.name = std::string(
      "a\xFF"
      "b\xE2\x82",
      5);
  named.ratio = 0;
  named.clip_depth = 9;
  named.matrix = kScale;
  const auto named_item = convert_frame_tag(swf::Tag{named});
  ASSERT_TRUE(named_item);
  const auto* place = named_item->get<FrameItem::Place>();
  ASSERT_NE(place, nullptr);
  // The cut sequence E2 82 gives one replacement character, not one for each byte.
  EXPECT_EQ(place->name,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD")
      << "each malformed sequence becomes U+FFFD";
  EXPECT_EQ(place->ratio, 0);
  EXPECT_EQ(place->clip_depth, 9);
  EXPECT_EQ(place->matrix, kScale);
  // A field the tag lacks stays absent and is not filled with an identity, which a later modify
  // would otherwise apply over the node's own.
  EXPECT_EQ(place->color_transform, std::nullopt);

  swf::RemoveObject remove1;
  remove1.character_id = 6;
  remove1.depth = 2;
  // The helper takes the depth first and the character id second, the reverse of the order in
  // which the tag was filled above.
  EXPECT_EQ(convert_frame_tag(swf::Tag{remove1}), remove_item(2, 6));
  swf::VideoFrame video;
  video.stream_id = 5;
  video.frame_num = 7;
  video.data = {1, 2};
  EXPECT_EQ(convert_frame_tag(swf::Tag{video}),
            (FrameItem{FrameItem::VideoFrame{.data = {1, 2}, .stream_id = 5, .frame_num = 7}}));
  swf::SetBackgroundColor bg;
  bg.color = {1, 2, 3, 255};
  EXPECT_EQ(convert_frame_tag(swf::Tag{bg}), (FrameItem{FrameItem::SetBackgroundColor{Rgba8{1, 2, 3, 255}}}));
  EXPECT_EQ(convert_frame_tag(swf::Tag{swf::ShowFrame{}}), FrameItem{FrameItem::ShowFrame{}});
  // Definitions and labels are no frame items, so the conversion yields nothing for them.
  EXPECT_EQ(convert_frame_tag(swf::Tag{swf::DefineShape{}}), std::nullopt);
  EXPECT_EQ(convert_frame_tag(swf::Tag{swf::FrameLabel{}}), std::nullopt);
}

}  // namespace
}  // namespace kestrel
