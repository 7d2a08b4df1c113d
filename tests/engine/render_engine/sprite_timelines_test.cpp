/*
 * Checks how a sprite's frames are compiled into display lists and how the lists of nested sprites
 * are gathered for drawing. Hand-built frame items go through compile_sprite_timeline, which
 * yields one list pointer per frame and draws on a node budget. The second test keys such
 * timelines by character id, and collect_render_nodes reaches them through a lookup, adding the
 * current list of each sprite it meets to a map.
 */
#include "engine/render_engine/sprite_timelines.h"

#include "engine/timeline/frame_graph.h"
#include "support/frame_items.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using test::place_item;
using test::show_item;

RenderNode node(std::uint16_t id, std::uint16_t depth) {
  RenderNode n;
  n.character_id = id;
  n.depth = depth;
  return n;
}

Character::Sprite sprite(std::uint16_t id, std::vector<FrameItems> frames) {
  Character::Sprite s;
  s.id = id;
  // The count is read before the move below empties the vector.
  s.num_frames = static_cast<std::uint16_t>(frames.size());
  s.frames = std::move(frames);
  return s;
}

SpriteTimeline compiled(const Character::Sprite& s) {
  // The compile call deducts from this variable, so each helper call starts with a full allowance.
  std::uint64_t budget = kMaxTimelineNodes;
  return compile_sprite_timeline(s, budget).value();
}

TEST(SpriteTimelines, OneListPerFrameSharedWhileUnchanged) {
  const auto s = sprite(5, {{place_item(1, 1), show_item()}, {show_item()}, {place_item(1, 2), show_item()}});
  std::uint64_t budget = 100;
  const auto timeline = compile_sprite_timeline(s, budget);
  ASSERT_TRUE(timeline);
  ASSERT_EQ(timeline->size(), 3u);
  EXPECT_EQ((*timeline)[0], (*timeline)[1]);  // the same list, not a copy
  EXPECT_EQ((*timeline)[2]->size(), 2u);
  // Only new lists are charged, by their nodes: 1 for frame 0, 0 for the shared frame 1, 2 for
  // frame 2, so 100 becomes 97.
  EXPECT_EQ(budget, 97u);
  // Past the end a sprite holds its last frame; a sprite without frames has none.
  EXPECT_EQ(sprite_list_at(*timeline, 10), (*timeline)[2]);
  EXPECT_EQ(sprite_list_at({}, 0), nullptr);

  // Frame 0 takes 1 and leaves 1, too little for the 2 nodes of frame 2.
  std::uint64_t small = 2;
  const auto over = compile_sprite_timeline(s, small);
  ASSERT_FALSE(over);
  // The error names the overall limit, not the 2 passed in.
  EXPECT_EQ(over.error(), timeline_too_large(kMaxTimelineNodes));
}

TEST(SpriteTimelines, CollectRecordsNestedSpritesAndStopsOnSelfContainingOnes) {
  SpriteTimelines timelines;
  // 10 holds 11; 11 holds 12 and itself; 12 has no frames.
  timelines[10] = compiled(sprite(10, {{place_item(11, 1), show_item()}}));
  timelines[11] = compiled(sprite(11, {{place_item(12, 1), place_item(11, 2), show_item()}}));
  timelines[12] = compiled(sprite(12, {}));
  DisplayList root;
  root[1] = node(10, 1);
  root[2] = node(3, 2);

  const SpriteTimelineLookup lookup = [&timelines](std::uint16_t id) -> Result<const SpriteTimeline*> {
    const auto it = timelines.find(id);
    // A null pointer is a successful answer meaning the id is no sprite, as for character 3.
    return it == timelines.end() ? nullptr : &it->second;
  };
  SpriteDisplayLists out;
  // Index 4 lies past the end of these one-frame sprites, so their list 0 is expected.
  ASSERT_TRUE(collect_render_nodes(root, 4, lookup, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at(10), timelines[10][0]);
  EXPECT_EQ(out.at(11), timelines[11][0]);
  // The lookup does find 12, but without frames it has no list to record.
  EXPECT_FALSE(out.contains(12));

  // A list without sprites leaves the map as it was.
  DisplayList shapes_only;
  shapes_only[1] = node(3, 1);
  ASSERT_TRUE(collect_render_nodes(shapes_only, 0, lookup, out));
  EXPECT_EQ(out.size(), 2u);
}

}  // namespace
}  // namespace kestrel
