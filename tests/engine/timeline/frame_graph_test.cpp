/*
 * Checks how the control items of a movie's frames become a graph of compiled frames. Helpers
 * build movies in memory from items and a character dictionary. The compiler carries a display
 * list from frame to frame and records, per frame, the entries it met, the nodes then on stage in
 * depth order, the sprite references and whether the structure changed. Frames that change nothing
 * share the node list before them, and the node counts rest on that. The last tests drive the
 * compiler in steps, with a budget and a cancel flag that the caller owns, and compare the outcome
 * with a whole compile.
 */
#include "engine/timeline/frame_graph.h"

#include "base/log.h"
#include "engine/movie/swf_movie.h"
#include "support/frame_items.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Scale 1.0 with a move of 200 and 400 twips, which is 10 and 20 pixels.
constexpr Matrix kShift{65536, 0, 0, 65536, 200, 400};
// Multipliers are in steps of 1/256, so 128 is a half and 256 leaves a channel as it is.
constexpr ColorTransform kHalf{128, 128, 128, 256, 0, 0, 0, 0};

using test::place_item;
using test::remove_item;
using test::show_item;

// Sets the id and leaves the rest at default values. The type T is what matters to the compiler,
// which picks the node kind from it.
template <class T>
Character character(std::uint16_t id) {
  T c{};
  c.id = id;
  return {std::move(c)};
}
Character shape(std::uint16_t id) { return character<Character::Shape>(id); }
// The frame count turns up again in the node's kind and in the sprite reference.
Character sprite(std::uint16_t id, std::uint16_t num_frames) {
  Character c = character<Character::Sprite>(id);
  c.get<Character::Sprite>()->num_frames = num_frames;
  return c;
}

SwfMovie movie_of(std::vector<FrameItems> frames, std::vector<Character> characters = {}) {
  SwfMovie movie;
  movie.frames = std::move(frames);
  // The id is read before emplace runs, and std::move is just a cast, so the character still has
  // its contents when c.id() is called.
  for (auto& c : characters) movie.characters.emplace(c.id(), std::move(c));
  movie.total_frames = static_cast<std::uint32_t>(movie.frames.size());
  return movie;
}

// RenderNode is filled by position, in another order than these parameters: name first, id and
// depth last. The clip depth and the ratio are both optional 16-bit numbers, so exchanging them
// would compile and fail in the tests alone.
TimelineEntry node_entry(std::uint16_t id, std::uint16_t depth, Matrix m = {}, ColorTransform cx = {},
                         std::optional<std::uint16_t> clip = std::nullopt,
                         std::optional<std::string> name = std::nullopt,
                         std::optional<std::uint16_t> ratio = std::nullopt) {
  return {RenderNode{name, m, cx, clip, ratio, id, depth}};
}

TEST(TimelineCompiler, EntriesAndStructuralChangePerItemKind) {
  struct Case {
    const char* what;
    FrameItems items;
    // In the order of the items. A replace gives two entries, and its remove has no id although
    // the frame before placed character 7 there. Unset stays distinct from zero: a modify with
    // ratio 0 records 0, one without a ratio records nullopt.
    std::vector<TimelineEntry> entries;
    // One place, replace or remove is enough to set it; a frame with modifies alone leaves it
    // false. The optimiser relies on it: a set flag keeps a frame from merging by layout.
    bool structural;
  };
  const std::vector<Case> cases = {
      {"no control tags", {show_item()}, {}, false},
      {"background and video frame make no entry",
       {{FrameItem::SetBackgroundColor{{1, 2, 3, 255}}}, {FrameItem::VideoFrame{{1, 2}, 1, 0}}, show_item()},
       {},
       false},
      {"place without transforms gets the identities", {place_item(7, 3), show_item()}, {node_entry(7, 3)}, true},
      {"place carries name, clip depth and ratio",
       {place_item(PlaceAction::place(7), 3,
                   {.matrix = kShift, .color_transform = kHalf, .ratio = 4, .clip_depth = 9, .name = "hero"})},
       {node_entry(7, 3, kShift, kHalf, 9, "hero", 4)},
       true},
      {"replace is a remove without id, then a node",
       {place_item(PlaceAction::replace(8), 3, {.matrix = kShift})},
       {{TimelineEntry::Remove{std::nullopt, 3}}, node_entry(8, 3, kShift)},
       true},
      {"modify without matrix",
       {place_item(PlaceAction::modify(), 3, {.color_transform = kHalf, .ratio = 0})},
       {{TimelineEntry::Modify{std::nullopt, 0, std::nullopt, kHalf, 3}}},
       false},
      {"remove keeps its character id", {remove_item(3, 7)}, {{TimelineEntry::Remove{7, 3}}}, true},
      {"a modify beside a remove is structural",
       {place_item(PlaceAction::modify(), 3, {.matrix = kShift}), remove_item(4)},
       {{TimelineEntry::Modify{kShift, std::nullopt, std::nullopt, std::nullopt, 3}}, {TimelineEntry::Remove{{}, 4}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case runs as frame 1, after a frame that put character 7 at depth 3, so replace, modify
    // and remove have something to act on. Some cases leave out show_item and still give a frame,
    // as there is one compiled frame for each entry in the movie's frame list.
    const FrameGraph graph = TimelineCompiler::compile(movie_of({{place_item(7, 3), show_item()}, c.items})).value();
    ASSERT_EQ(graph.frames.size(), 2u);
    EXPECT_EQ(graph.frames[1].entries, c.entries);
    EXPECT_EQ(graph.frames[1].structural_change, c.structural);
    EXPECT_EQ(graph.frames[1].frame_index, 1u);
  }
}

TEST(TimelineCompiler, NodesAreTheRunningDisplayListInDepthOrder) {
  // Frame 0 places at depths 5 and 2; frame 1 moves depth 5 and replaces depth 2 (which keeps
  // its clip depth in the display list); frame 2 has no control tags; frame 3 removes depth 5.
  const SwfMovie movie = movie_of(
      {
          {place_item(PlaceAction::place(1), 5, {.matrix = kShift, .ratio = 3, .name = "a"}),
           place_item(PlaceAction::place(2), 2, {.color_transform = kHalf, .clip_depth = 4}), show_item()},
          {place_item(PlaceAction::modify(), 5, {.matrix = Matrix{}}), place_item(PlaceAction::replace(1), 2),
           show_item()},
          {show_item()},
          {remove_item(5), show_item()},
      },
      {shape(1), shape(2)});
  const FrameGraph graph = TimelineCompiler::compile(movie).value();
  ASSERT_EQ(graph.frames.size(), 4u);

  const NodeKind shape_kind{CharacterKind::Shape};
  // The values are clip depth, kind, matrix, colour transform, depth and character id. Depth 2
  // comes first although depth 5 was placed first. The name and ratio given at depth 5 have no
  // field in a node; they appear in the entries.
  const std::vector<OptimizedNode> first = {{4, shape_kind, Matrix{}, kHalf, 2, 2},
                                            {std::nullopt, shape_kind, kShift, ColorTransform{}, 5, 1}};
  EXPECT_EQ(graph.frames[0].nodes, first);
  // The replace at depth 2 brings no transforms of its own, so character 1 takes over the colour
  // transform as well as the clip depth that character 2 had. At depth 5 the modify sets the
  // identity matrix, which undoes kShift.
  const std::vector<OptimizedNode> second = {{4, shape_kind, Matrix{}, kHalf, 2, 1},
                                             {std::nullopt, shape_kind, Matrix{}, ColorTransform{}, 5, 1}};
  EXPECT_EQ(graph.frames[1].nodes, second);
  EXPECT_EQ(graph.frames[2].nodes, second);
  // An idle frame has no entries but still has a full node list: entries say what happened in the
  // frame, nodes what is on stage after it.
  EXPECT_TRUE(graph.frames[2].entries.empty());
  EXPECT_FALSE(graph.frames[2].structural_change);
  EXPECT_EQ(graph.frames[3].nodes, std::vector<OptimizedNode>{second[0]});
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(graph.frames[i].frame_index, i);
}

TEST(TimelineCompiler, KindsAndSpriteRefs) {
  const SwfMovie movie =
      movie_of({{place_item(10, 1), place_item(11, 5), place_item(12, 3), place_item(13, 4), place_item(14, 6),
                 place_item(15, 7), place_item(16, 8), place_item(17, 9), place_item(18, 2), show_item()}},
               {shape(10), sprite(11, 12), character<Character::Bitmap>(12), character<Character::Text>(13),
                character<Character::VideoStream>(14), character<Character::Button>(15), character<Character::Font>(16),
                sprite(18, 3)});
  const FrameGraph graph = TimelineCompiler::compile(movie).value();
  ASSERT_EQ(graph.frames.size(), 1u);
  const CompiledFrame& frame = graph.frames[0];

  // Listed by depth from 1, so index i stands for depth i + 1. Character 16 is a font and 17 is
  // not in the dictionary; both get a node of kind Other instead of being dropped.
  const std::vector<std::pair<std::uint16_t, NodeKind>> expected = {
      {10, {CharacterKind::Shape}},  {18, {CharacterKind::Sprite, 3}},  {12, {CharacterKind::Bitmap}},
      {13, {CharacterKind::Text}},   {11, {CharacterKind::Sprite, 12}}, {14, {CharacterKind::VideoStream}},
      {15, {CharacterKind::Button}}, {16, {CharacterKind::Other}},      {17, {CharacterKind::Other}},
  };
  ASSERT_EQ(frame.nodes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frame.nodes[i].depth, i + 1);
    EXPECT_EQ(frame.nodes[i].character_id, expected[i].first);
    EXPECT_EQ(frame.nodes[i].kind, expected[i].second);
  }
  // In depth order like the nodes: sprite 18 at depth 2 comes before sprite 11 at depth 5,
  // although 11 was placed first. The last value is the sprite's own frame count.
  const std::vector<SpriteRef> refs = {{18, 2, Matrix{}, ColorTransform{}, 3}, {11, 5, Matrix{}, ColorTransform{}, 12}};
  EXPECT_EQ(frame.sprite_refs, refs);
}

TEST(TimelineCompiler, EmptyDictionaryGivesKindOther) {
  const FrameGraph graph = TimelineCompiler::compile(movie_of({{place_item(1, 1), show_item()}})).value();
  ASSERT_EQ(graph.frames[0].nodes.size(), 1u);
  // An id the dictionary does not hold still gives a node, with the default kind, and no sprite
  // reference.
  EXPECT_EQ(graph.frames[0].nodes[0].kind, NodeKind{});
  EXPECT_TRUE(graph.frames[0].sprite_refs.empty());
}

TEST(TimelineCompiler, SummaryRecordAndGraphFields) {
  struct Case {
    const char* what;
    std::vector<FrameItems> frames;
    // The count the movie declares, which may disagree with its frames: 99 declared with three
    // frames gives 3. With no frames at all the declared count is kept.
    std::uint32_t movie_total;
    // The average is a whole number: (2 + 4 + 6) / 3 = 4, while (1 + 1 + 2) / 3 is cut to 1, and
    // no frames give 0. Sprite references are summed over the frames, so a sprite that stays on
    // stage for two frames counts twice.
    std::string record;
    std::uint32_t total_frames;
  };
  const std::vector<Case> cases = {
      {"2, 4 and 6 nodes, the sprite in the later two frames",
       {{place_item(1, 1), place_item(1, 2), show_item()},
        {place_item(2, 3), place_item(1, 4), show_item()},
        {place_item(1, 5), place_item(1, 6), show_item()}},
       99,
       "[TimelineCompiler] Compiled 3 frames, 4 render nodes avg, 2 sprite refs",
       3},
      {"1, 1 and 2 nodes round down",
       {{place_item(1, 1), show_item()}, {show_item()}, {place_item(1, 2), show_item()}},
       3,
       "[TimelineCompiler] Compiled 3 frames, 1 render nodes avg, 0 sprite refs",
       3},
      {"no frames keeps the movie's frame count",
       {},
       5,
       "[TimelineCompiler] Compiled 0 frames, 0 render nodes avg, 0 sprite refs",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwfMovie movie = movie_of(c.frames, {shape(1), sprite(2, 4)});
    movie.total_frames = c.movie_total;
    movie.frame_rate = 12.5;
    movie.width = 550;
    movie.height = 400;
    movie.background = {10, 20, 30, 255};
    log::Capture capture;
    const FrameGraph graph = TimelineCompiler::compile(movie).value();
    const auto records = capture.find("[TimelineCompiler]");
    // Stops the test here when there is no record, as the next lines index the first one.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, log::targets::kFrameGraph);
    EXPECT_EQ(records[0].message, c.record);
    EXPECT_EQ(graph.frames.size(), c.frames.size());
    EXPECT_EQ(graph.total_frames, c.total_frames);
    EXPECT_EQ(graph.frame_rate, 12.5);
    EXPECT_EQ(graph.width, 550u);
    EXPECT_EQ(graph.height, 400u);
    EXPECT_EQ(graph.background, (Rgba8{10, 20, 30, 255}));
  }
}

// A file read as a movie load reads it compiles to the frames its tags describe.
TEST(TimelineCompiler, CompilesAMovieReadFromAFile) {
  // With move set and no character id, the tag edits what depth 1 already holds, so its frame
  // compiles to a modify and is not structural.
  swf::PlaceObject move;
  move.code = 26;
  move.version = 2;
  move.move = true;
  move.depth = 1;
  move.matrix = kShift;
  // Names a depth and no character; the depth is enough to find the node to remove.
  swf::RemoveObject gone;
  gone.code = 28;
  gone.version = 2;
  gone.depth = 1;
  const auto file = test::SwfBuilder()
                        .add(test::rect_shape(1, {0, 400, 0, 400}, {255, 0, 0, 255}))
                        .add(test::place(1, 1))
                        .show_frame()
                        .add(move)
                        .show_frame()
                        .add(gone)
                        .show_frame()
                        .cws();
  // The builder packed the file as CWS, the zlib-compressed form, so unpacking and tag parsing
  // come before the compile, unlike in the tests that fill a SwfMovie directly.
  const Result<SwfMovie> movie = read_movie_document(file);
  ASSERT_TRUE(movie.has_value());
  const FrameGraph graph = TimelineCompiler::compile(*movie).value();
  ASSERT_EQ(graph.frames.size(), 3u);
  const OptimizedNode placed{std::nullopt, {CharacterKind::Shape}, Matrix{}, ColorTransform{}, 1, 1};
  // The move changes the matrix alone: character, kind and colour transform carry over from the
  // frame before.
  OptimizedNode moved = placed;
  moved.matrix = kShift;
  EXPECT_EQ(graph.frames[0].nodes, std::vector<OptimizedNode>{placed});
  EXPECT_EQ(graph.frames[1].nodes, std::vector<OptimizedNode>{moved});
  EXPECT_FALSE(graph.frames[1].structural_change);
  EXPECT_TRUE(graph.frames[2].nodes.empty());
  EXPECT_TRUE(graph.frames[2].structural_change);
  // Nothing in this test sets the rate or the size; they are the values the builder puts in the
  // file header.
  EXPECT_EQ(graph.frame_rate, 24.0);
  EXPECT_EQ(graph.width, 550u);
  EXPECT_EQ(graph.height, 400u);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// Frames that leave the stage as it was share one node list, so a long static stretch costs the
// memory of one frame.
TEST(TimelineCompiler, UnchangedFramesShareTheirNodeList) {
  std::vector<FrameItems> frames{{place_item(1, 1), place_item(1, 2), show_item()}};
  for (int i = 0; i < 1000; ++i) frames.push_back({show_item()});
  frames.push_back({remove_item(2), show_item()});
  frames.push_back({show_item()});
  const FrameGraph graph = TimelineCompiler::compile(movie_of(frames, {shape(1)})).value();
  ASSERT_EQ(graph.frames.size(), 1003u);
  // Asks for the same storage, so a list that is equal but built anew would fail.
  EXPECT_TRUE(graph.frames[1000].nodes.shares(graph.frames[0].nodes));
  EXPECT_FALSE(graph.frames[1001].nodes.shares(graph.frames[0].nodes));
  EXPECT_TRUE(graph.frames[1002].nodes.shares(graph.frames[1001].nodes));
  EXPECT_EQ(graph.frames[1001].nodes.size(), 1u);
  // A shared list counts once: two nodes from frame 0 and one from frame 1001. Counted frame by
  // frame it would be 1001 * 2 + 2 * 1 = 2004.
  EXPECT_EQ(graph.stored_nodes, 3u);
}

// A timeline whose distinct frames place more objects than the bound fails with a clear error
// instead of filling memory (one new depth per frame: 1 + 2 + ... + 200 nodes).
TEST(TimelineCompiler, TimelineOverTheNodeBoundFails) {
  std::vector<FrameItems> frames;
  for (std::uint16_t d = 1; d <= 200; ++d) frames.push_back({place_item(1, d), show_item()});
  const SwfMovie movie = movie_of(frames, {shape(1)});
  // The movie needs 20100 nodes, about twice this bound.
  const auto over = TimelineCompiler::compile(movie, 10'000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), timeline_too_large(10'000));
  EXPECT_EQ(over.error().kind(), AppError::Kind::SwfParse);
  EXPECT_EQ(over.error().message(), "Timeline too large: its frames place more than 10000 objects in all");
  // Exactly what the movie needs, 20100: a bound that is met but not passed is no error.
  const auto within = TimelineCompiler::compile(movie, 200 * 201 / 2);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->stored_nodes, 200u * 201u / 2u);
}

// The compiler goes only as far as it is asked, keeps what it compiled, meets the bound when it
// reaches it and gives way to a cancel between frames (one new depth per frame: frame i holds
// i + 1 nodes, so frames 0..140 take 10011 nodes and frame 140 is the first over 10 000).
TEST(TimelineCompiler, CompilesAsFarAsAskedAndFindsTheBoundWhenItGetsThere) {
  std::vector<FrameItems> frames;
  for (std::uint16_t d = 1; d <= 200; ++d) frames.push_back({place_item(1, d), show_item()});
  const SwfMovie movie = movie_of(frames, {shape(1)});
  // The compiler takes the nodes it stores out of this variable, so it has to outlive the
  // compiler. The third argument is the bound that the error names: the message says 10000 even
  // when far less is left in the budget.
  std::uint64_t budget = 10'000;
  TimelineCompiler compiler(movie, budget, 10'000);
  std::atomic<bool> cancel{false};

  // The index is inclusive: through 29 means frames 0 to 29, which take 30 * 31 / 2 = 465 nodes
  // and leave 9535.
  ASSERT_TRUE(compiler.compile_through(29, &cancel));
  EXPECT_EQ(compiler.graph().frames.size(), 30u);
  EXPECT_EQ(budget, 10'000u - 30u * 31u / 2u);
  EXPECT_FALSE(compiler.complete());
  ASSERT_TRUE(compiler.compile_through(3));  // already there: nothing more
  EXPECT_EQ(compiler.graph().frames.size(), 30u);
  EXPECT_EQ(compiler.graph().frames[29].nodes.size(), 30u);

  // Set before the call, so it is noticed before frame 30 is compiled. The error leaves the 30
  // finished frames in place, and once the flag is cleared the next call goes on from there.
  cancel = true;
  const auto cancelled = compiler.compile_through(100, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "Job error: Cancelled by user");
  EXPECT_EQ(compiler.graph().frames.size(), 30u);
  cancel = false;

  // The last frame that fits: 140 frames take 140 * 141 / 2 = 9870 nodes and leave 130, while
  // frame 140 needs 141.
  ASSERT_TRUE(compiler.compile_through(139, &cancel));
  EXPECT_EQ(compiler.graph().frames.size(), 140u);
  // The failure sticks. After frame 140 has hit the bound, even a request for frame 0, compiled
  // long before, returns the error, though graph() still gives the 140 finished frames.
  for (std::uint32_t frame : {140u, 150u, 0u}) {
    SCOPED_TRACE(frame);
    const auto over = compiler.compile_through(frame, &cancel);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), timeline_too_large(10'000));
  }
  EXPECT_EQ(compiler.graph().frames.size(), 140u);
}

// Compiled step by step, the graph is the one a whole compile gives, its summary written once.
TEST(TimelineCompiler, StepwiseCompileEqualsTheWholeCompile) {
  std::vector<FrameItems> frames{{place_item(1, 1), place_item(2, 2), show_item()}};
  for (int i = 0; i < 20; ++i) frames.push_back({show_item()});
  frames.push_back({remove_item(1), show_item()});
  frames.push_back({place_item(PlaceAction::modify(), 2, {.matrix = kShift}), show_item()});
  const SwfMovie movie = movie_of(frames, {shape(1), sprite(2, 3)});
  const FrameGraph whole = TimelineCompiler::compile(movie).value();

  // Starts after the whole compile, so that compile's record is not counted below.
  log::Capture capture;
  std::uint64_t budget = kMaxTimelineNodes;
  TimelineCompiler compiler(movie, budget);
  // Covers a repeated target and one past the end: the last frame is 22, and asking for 40
  // succeeds without adding frames or writing the summary again.
  for (std::uint32_t f : {0u, 5u, 5u, 21u, 22u, 40u}) ASSERT_TRUE(compiler.compile_through(f));
  EXPECT_TRUE(compiler.complete());
  EXPECT_EQ(capture.find("[TimelineCompiler] Compiled").size(), 1u);
  const FrameGraph& stepwise = compiler.graph();
  ASSERT_EQ(stepwise.frames.size(), whole.frames.size());
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stepwise.frames[i].entries, whole.frames[i].entries);
    EXPECT_EQ(stepwise.frames[i].nodes, whole.frames[i].nodes);
    EXPECT_EQ(stepwise.frames[i].sprite_refs, whole.frames[i].sprite_refs);
    EXPECT_EQ(stepwise.frames[i].structural_change, whole.frames[i].structural_change);
  }
  EXPECT_EQ(stepwise.stored_nodes, whole.stored_nodes);
  EXPECT_EQ(stepwise.total_frames, whole.total_frames);
  // The budget pays for stored nodes: 2 for frame 0, 1 for frame 21 after the removal and 1 for
  // frame 22 with the moved sprite. The 20 idle frames share a list and cost nothing.
  EXPECT_EQ(budget, kMaxTimelineNodes - whole.stored_nodes);
}

}  // namespace
}  // namespace kestrel
