/*
 * Checks how a timeline of compiled frames is reduced to the frames worth keeping. Small helpers
 * build nodes, frames and numbered graphs by hand; the tests run them through optimize, or through
 * extend and finish in steps, and read back differences, hold counts and statistics. The logged
 * statistics are read through a capture, which has to exist before the run that writes the record.
 * Later tests use extreme matrix values and real movies, which are compiled first and then
 * optimised, and there the holds of the kept frames have to add up to the whole timeline.
 */
#include "engine/timeline/frame_graph_optimizer.h"

#include "base/log.h"
#include "engine/movie/swf_movie.h"
#include "support/corpus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace kestrel {
namespace {

// Leaves the colour transform and clip depth at their defaults, so two nodes built from the same
// arguments compare equal and a test edits just the field it is about.
OptimizedNode node(std::uint16_t id, std::uint16_t depth, Matrix m = {}, CharacterKind kind = CharacterKind::Shape) {
  OptimizedNode n;
  n.kind = {kind};
  n.matrix = m;
  n.depth = depth;
  n.character_id = id;
  return n;
}

// A pure translation: 65536 is 1.0 in the 16.16 fixed point of SWF matrices, and tx and ty are in
// twips, 20 to the pixel.
Matrix at(std::int32_t tx, std::int32_t ty = 0) { return {65536, 0, 0, 65536, tx, ty}; }

CompiledFrame frame(std::vector<OptimizedNode> nodes, bool structural = false) {
  CompiledFrame f;
  f.nodes = std::move(nodes);
  f.structural_change = structural;
  return f;
}

// Numbers the frames by position, so the frame_index of a kept frame leads back to its source
// frame. A test that needs a total_frames other than the real count overwrites it afterwards.
FrameGraph graph_of(std::vector<CompiledFrame> frames) {
  FrameGraph g;
  g.frames = std::move(frames);
  for (std::size_t i = 0; i < g.frames.size(); ++i) g.frames[i].frame_index = static_cast<std::uint32_t>(i);
  g.total_frames = static_cast<std::uint32_t>(g.frames.size());
  return g;
}

// With no record, or more than one, this returns a sentence instead of a message, so the caller's
// EXPECT_EQ fails and prints the count. The early return also keeps records[0] from being read on
// an empty list.
std::string summary(const log::Capture& capture) {
  const auto records = capture.find("[FrameGraphOptimizer]");
  if (records.size() != 1) return "expected one record, got " + std::to_string(records.size());
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, log::targets::kFrameGraphOptimizer);
  return records[0].message;
}

TEST(FrameGraphOptimizer, EmptyGraph) {
  FrameGraph graph = graph_of({});
  // Seven declared frames against an empty list tell the two counts apart: total_frames is carried
  // over from the graph, while source_frames is counted from its frames and comes out as 0.
  graph.total_frames = 7;
  graph.frame_rate = 30;
  graph.width = 640;
  graph.height = 480;
  graph.background = {1, 2, 3, 255};
  log::Capture capture;
  const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(graph);
  EXPECT_TRUE(result.frames.empty());
  EXPECT_TRUE(result.bitmap_usage.empty());
  EXPECT_EQ(result.source_frames, 0u);
  // With no source frames the percentage is 0 instead of the result of a division by zero.
  EXPECT_EQ(result.reduction_percent, 0.0F);
  EXPECT_EQ(result.total_frames, 7u);
  EXPECT_EQ(result.frame_rate, 30.0);
  EXPECT_EQ(result.width, 640u);
  EXPECT_EQ(result.height, 480u);
  EXPECT_EQ(result.background, (Rgba8{1, 2, 3, 255}));
  EXPECT_EQ(summary(capture),
            "[FrameGraphOptimizer] 0 -> 0 frames (0.0% reduction), 0 reused subtrees, 0 motion vectors");
}

TEST(FrameGraphOptimizer, FirstFrameAddsEveryNode) {
  const std::vector<OptimizedNode> nodes = {node(1, 1), node(2, 4, at(100))};
  const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(graph_of({frame(nodes, true)}));
  ASSERT_EQ(result.frames.size(), 1u);
  const OptimizedFrame& f = result.frames[0];
  // There is no earlier frame to compare with, so similarity is 1, yet the frame is kept and its
  // nodes count as added: the differences start from an empty stage.
  EXPECT_EQ(f.similarity, 1.0F);
  EXPECT_EQ(f.added, nodes);
  EXPECT_EQ(f.nodes, nodes);
  EXPECT_TRUE(f.removed.empty());
  EXPECT_TRUE(f.changed.empty());
  EXPECT_EQ(f.hold_count, 1u);
  EXPECT_EQ(f.frame_index, 0u);
  EXPECT_TRUE(f.structural_change);
}

// Frame 1 changes the subject at depth 1 and swaps the character at depth 2, which keeps the
// frame from merging (similarity at most 0.5) so that its differences can be read.
TEST(FrameGraphOptimizer, ChangesAndMotionOfOneNode) {
  struct Case {
    const char* what;
    OptimizedNode subject;  // replaces node(1, 1, at(1000, 1000)) in frame 1
    bool changed;
    std::optional<MotionVector> motion;  // matrices, depth and id filled in by the test
    // The mean over the two depths. The swapped character at depth 2 scores 0. The subject scores
    // 1, or 0.5 when it has a motion record, or 0 when its character differs. That gives 1 / 2 =
    // 0.5, 0.5 / 2 = 0.25 and 0 / 2 = 0.
    float similarity;
  };
  const Matrix base = at(1000, 1000);
  const auto with = [&](auto edit) {
    OptimizedNode n = node(1, 1, base);
    edit(n);
    return n;
  };
  // The two values are pixels for a translation and fractions of full scale for a scale. The
  // vertical scale case expects the same number in both.
  const auto motion = [](MotionKind kind, float v1, float v2) { return MotionVector{kind, v1, v2, {}, {}, 0, 0}; };
  const std::vector<Case> cases = {
      {"within 10 units is unchanged", with([](OptimizedNode& n) {
         // A difference of exactly 10 still counts as equal, in either direction and judged value
         // by value: two values are off by 10 here and the node is not listed as changed.
         n.matrix.tx += 10;
         n.matrix.b -= 10;
       }),
       false, std::nullopt, 0.5F},
      {"15 twips is changed without motion", with([](OptimizedNode& n) { n.matrix.tx += 15; }), true, std::nullopt,
       0.5F},
      {"25 twips across is a translation", with([](OptimizedNode& n) { n.matrix.tx += 25; }), true,
       motion(MotionKind::Translation, 1.25F, 0.0F), 0.25F},
      {"down and left", with([](OptimizedNode& n) {
         // The values are signed pixels: -4 / 20 = -0.2 and -30 / 20 = -1.5. The 4 twips across
         // would not count as a change alone, but they are reported once ty makes the node a
         // moving one.
         n.matrix.tx -= 4;
         n.matrix.ty -= 30;
       }),
       true, motion(MotionKind::Translation, -0.2F, -1.5F), 0.25F},
      {"a grows by 100, d by 5", with([](OptimizedNode& n) {
         // The 100 units of a decide the kind, and the 5 units of d are not reported: value2 stays
         // 0.
         n.matrix.a += 100;
         n.matrix.d += 5;
       }),
       true, motion(MotionKind::HorizontalScale, 100.0F / 65536.0F, 0.0F), 0.25F},
      {"a and d grow by 100", with([](OptimizedNode& n) {
         // When both scales grow the kind is Other and both values are 0, so the size of the
         // change has to be taken from the two matrices in the record.
         n.matrix.a += 100;
         n.matrix.d += 100;
       }),
       true, motion(MotionKind::Other, 0.0F, 0.0F), 0.25F},
      {"d shrinks by 60", with([](OptimizedNode& n) { n.matrix.d -= 60; }), true,
       motion(MotionKind::VerticalScale, -60.0F / 65536.0F, -60.0F / 65536.0F), 0.25F},
      {"skew alone is changed without motion", with([](OptimizedNode& n) { n.matrix.c += 5000; }), true, std::nullopt,
       0.5F},
      {"colour transform is changed without motion", with([](OptimizedNode& n) { n.color_transform.red_mult = 128; }),
       true, std::nullopt, 0.5F},
      {"clip depth is changed without motion", with([](OptimizedNode& n) { n.clip_depth = 3; }), true, std::nullopt,
       0.5F},
      {"another character is changed without motion", with([](OptimizedNode& n) {
         // On the same character, 500 twips would be a translation. With another character at the
         // depth nothing has moved, so there is no motion record and the depth scores 0.
         n.character_id = 9;
         n.matrix.tx += 500;
       }),
       true, std::nullopt, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OptimizedNode swapped = node(3, 2);
    const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(
        graph_of({frame({node(1, 1, base), node(2, 2)}, true), frame({c.subject, swapped}, true)}));
    ASSERT_EQ(result.frames.size(), 2u);
    const OptimizedFrame& f = result.frames[1];
    std::vector<OptimizedNode> changed;
    // The list is in depth order, so the subject at depth 1 goes before the swapped node at depth
    // 2.
    if (c.changed) changed.push_back(c.subject);
    changed.push_back(swapped);
    EXPECT_EQ(f.changed, changed);
    EXPECT_TRUE(f.added.empty());
    EXPECT_TRUE(f.removed.empty());
    std::vector<MotionVector> motions;
    if (c.motion) {
      MotionVector m = *c.motion;
      m.previous_matrix = base;
      m.current_matrix = c.subject.matrix;
      m.depth = 1;
      m.character_id = 1;
      motions.push_back(m);
    }
    EXPECT_EQ(f.motion, motions);
    EXPECT_FLOAT_EQ(f.similarity, c.similarity);
    EXPECT_EQ(f.frame_index, 1u);
  }
}

TEST(FrameGraphOptimizer, AddedRemovedAndEmptyFrames) {
  const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(graph_of({
      frame({node(1, 1), node(2, 2)}, true),
      frame({node(1, 1), node(5, 3)}, true),  // depth 2 removed, depth 3 added
      frame({}, true),
      frame({}, false),  // both empty: similarity 1, merged into the empty frame
      frame({node(1, 1)}, true),
  }));
  ASSERT_EQ(result.frames.size(), 4u);
  const OptimizedFrame& swap = result.frames[1];
  EXPECT_EQ(swap.removed, std::vector<std::uint16_t>{2});
  EXPECT_EQ(swap.added, std::vector<OptimizedNode>{node(5, 3)});
  EXPECT_TRUE(swap.changed.empty());
  // One depth matches out of two nodes on either side, hence 1 / 2. Dividing by the three distinct
  // depths would give 1 / 3.
  EXPECT_FLOAT_EQ(swap.similarity, 0.5F);
  const OptimizedFrame& empty = result.frames[2];
  // These are depths, not character ids: the node removed from depth 3 is character 5.
  EXPECT_EQ(empty.removed, (std::vector<std::uint16_t>{1, 3}));
  EXPECT_EQ(empty.similarity, 0.0F);
  EXPECT_EQ(empty.hold_count, 2u);
  // Fourth in the result but index 4 in the source: frame 3 was merged, and the hold count of 2 on
  // the frame before accounts for it.
  EXPECT_EQ(result.frames[3].frame_index, 4u);
  EXPECT_EQ(result.frames[3].similarity, 0.0F);
  EXPECT_EQ(result.frames[3].added, std::vector<OptimizedNode>{node(1, 1)});
}

TEST(FrameGraphOptimizer, TenIdenticalFramesHoldOneFrame) {
  const std::vector<OptimizedNode> nodes = {node(1, 1, at(40)), node(7, 2, at(0), CharacterKind::Bitmap)};
  std::vector<CompiledFrame> frames(10, frame(nodes));
  frames[0].structural_change = true;
  std::vector<OptimizedNode> last = nodes;
  last.push_back(node(8, 3, {}, CharacterKind::Bitmap));  // 2 of 3 depths stay: similarity 0.67
  frames[9].nodes = last;
  frames[9].structural_change = true;
  log::Capture capture;
  const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(graph_of(frames));
  ASSERT_EQ(result.frames.size(), 2u);
  EXPECT_EQ(result.frames[0].hold_count, 9u);
  EXPECT_EQ(result.frames[0].nodes, nodes);
  EXPECT_EQ(result.frames[1].frame_index, 9u);
  EXPECT_EQ(result.source_frames, 10u);
  // (10 - 2) / 10 = 80 %.
  EXPECT_FLOAT_EQ(result.reduction_percent, 80.0F);
  // Bitmap placements count in merged frames too.
  EXPECT_EQ(result.bitmap_usage, (std::map<std::uint16_t, std::uint32_t>{{7, 10}, {8, 1}}));
  // Reused subtrees are distinct placements seen more than once, not the number of repeats.
  // Character 1 and bitmap 7 recur, bitmap 8 appears once, so the count is 2.
  EXPECT_EQ(summary(capture),
            "[FrameGraphOptimizer] 10 -> 2 frames (80.0% reduction), 2 reused subtrees, 0 motion vectors");

  log::Capture all_same;
  const OptimizedFrameGraph same =
      FrameGraphOptimizer::optimize(graph_of(std::vector<CompiledFrame>(10, frame(nodes))));
  // No frame here has structural_change set, and the first one is kept all the same, since the run
  // needs a frame to hold.
  ASSERT_EQ(same.frames.size(), 1u);
  EXPECT_EQ(same.frames[0].hold_count, 10u);
  EXPECT_FLOAT_EQ(same.reduction_percent, 90.0F);
  EXPECT_EQ(summary(all_same),
            "[FrameGraphOptimizer] 10 -> 1 frames (90.0% reduction), 2 reused subtrees, 0 motion vectors");
}

TEST(FrameGraphOptimizer, MergingRules) {
  struct Case {
    const char* what;
    std::vector<CompiledFrame> frames;
    std::vector<std::uint32_t> kept_indices;
    std::vector<std::uint32_t> holds;
  };
  // The tint of the merged frame does not reach the result: the kept frame has the nodes of frame
  // 0, with the default colour transform.
  OptimizedNode tinted = node(1, 1);
  tinted.color_transform.alpha_mult = 128;
  const std::vector<Case> cases = {
      {"a colour transform change alone has similarity 1 and merges",
       {frame({node(1, 1)}, true), frame({tinted})},
       {0},
       {2}},
      {"replacing a character with matching matrices stays a frame",
       {frame({node(1, 1), node(2, 2)}, true), frame({node(1, 1), node(3, 2)}, true)},
       {0, 1},
       {1, 1}},
      {"a slow drift merges a long run",
       {frame({node(1, 1, at(0))}, true), frame({node(1, 1, at(15))}), frame({node(1, 1, at(30))}),
        frame({node(1, 1, at(45))})},
       {0},
       {4}},
      {"a jump back near the kept frame merges by layout",
       {frame({node(1, 1, at(0))}, true), frame({node(1, 1, at(15))}), frame({node(1, 1, at(-10))})},
       {0},
       {3}},
      {"the same jump with a structural change stays",
       {frame({node(1, 1, at(0))}, true), frame({node(1, 1, at(15))}), frame({node(1, 1, at(-10))}, true)},
       {0, 2},
       {2, 1}},
      {"a jump back further than 10 units stays",
       {frame({node(1, 1, at(0))}, true), frame({node(1, 1, at(15))}), frame({node(1, 1, at(-11))})},
       {0, 2},
       {2, 1}},
  };
  // Similarity is taken against the frame just before, not the kept one. Each drift step is 15
  // twips and scores 1, so the run merges although it ends 45 twips from the kept frame. The jump
  // from 15 to -10 is 25 twips, a motion, and scores 0.5; it merges through a second comparison,
  // with the kept frame at 0, where -10 is within tolerance. At -11 that comparison fails, and a
  // structural change rules it out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(graph_of(c.frames));
    std::vector<std::uint32_t> kept;
    std::vector<std::uint32_t> holds;
    for (const OptimizedFrame& f : result.frames) {
      kept.push_back(f.frame_index);
      holds.push_back(f.hold_count);
      // A kept frame has the nodes of the first frame of its run, so drift within the run is not
      // drawn.
      EXPECT_EQ(f.nodes, c.frames[f.frame_index].nodes);
    }
    EXPECT_EQ(kept, c.kept_indices);
    EXPECT_EQ(holds, c.holds);
  }
}

// Placements count as one repeated key when their matrix values round to the same multiple of 5;
// motion records of merged frames are not counted.
TEST(FrameGraphOptimizer, ReusedPlacementsAndMotionCount) {
  std::vector<CompiledFrame> frames;
  for (std::int32_t tx : {3, 6, -3, 2000, 2001}) frames.push_back(frame({node(1, 1, at(tx))}));
  // The first three frames differ by 3 and then 9 twips and merge into frame 0. Two of five frames
  // remain: (5 - 2) / 5 = 60 %.
  frames[3].structural_change = true;
  log::Capture capture;
  const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(graph_of(frames));
  // Keys: tx 3 and 6 round to 5, -3 to 0, 2000 and 2001 to 2000. Frame 3 (a kept 2003-twip move)
  // has a motion record; frame 4 merges.
  ASSERT_EQ(result.frames.size(), 2u);
  EXPECT_EQ(summary(capture),
            "[FrameGraphOptimizer] 5 -> 2 frames (60.0% reduction), 2 reused subtrees, 1 motion vectors");
}

// Differences between matrix values near the ends of the i32 range used to overflow.
TEST(FrameGraphOptimizer, ExtremeMatrixValuesDoNotOverflow) {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  // The a and d values are the same in both matrices while b, c, tx and ty cross the whole range,
  // so the move is still a translation. The true difference, hi - lo = 4294967295, does not fit in
  // 32 bits; wrapped it would be -1 and pass for no change.
  const Matrix from{lo, lo, lo, 65536, lo, hi};
  const Matrix to{lo, hi, hi, 65536, hi, lo};
  const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(
      graph_of({frame({node(1, 1, from)}, true), frame({node(1, 1, to)}), frame({node(1, 1, to)})}));
  ASSERT_EQ(result.frames.size(), 2u);
  const OptimizedFrame& f = result.frames[1];
  ASSERT_EQ(f.motion.size(), 1u);
  EXPECT_EQ(f.motion[0].kind, MotionKind::Translation);
  EXPECT_FLOAT_EQ(f.motion[0].value1, 4294967295.0F / 20.0F);
  EXPECT_FLOAT_EQ(f.motion[0].value2, -4294967295.0F / 20.0F);
  // Frame 2 repeats frame 1 and merges into it, so equal values at the ends of the range still
  // compare as equal.
  EXPECT_EQ(f.hold_count, 2u);
}

// Over every real movie: compiled frames list each depth once, in order; the kept frames stand for
// every compiled frame exactly once and draw what their compiled frames draw.
TEST(FrameGraphOptimizer, CorpusMoviesKeepWhatTheirCompiledFramesDraw) {
  std::size_t checked = 0;
  for (const auto& entry : test::corpus_manifest()) {
    const std::string path = entry.at("path");
    SCOPED_TRACE(path);
    const auto bytes = test::corpus_file(path);
    const auto movie = read_movie_document(bytes);
    // Files that do not read as movies, and video SWFs, are passed over. The count of checked
    // movies keeps the test from passing on a corpus where nearly everything was skipped.
    if (!movie || movie->is_video_swf) continue;
    ++checked;
    const FrameGraph graph = TimelineCompiler::compile(*movie).value();
    ASSERT_EQ(graph.frames.size(), movie->frames.size());
    for (const CompiledFrame& frame : graph.frames) {
      for (std::size_t i = 1; i < frame.nodes.size(); ++i) ASSERT_LT(frame.nodes[i - 1].depth, frame.nodes[i].depth);
      const auto sprites = std::count_if(frame.nodes.begin(), frame.nodes.end(),
                                         [](const OptimizedNode& n) { return n.kind.code == CharacterKind::Sprite; });
      ASSERT_EQ(frame.sprite_refs.size(), static_cast<std::size_t>(sprites));
    }

    const OptimizedFrameGraph result = FrameGraphOptimizer::optimize(graph);
    EXPECT_EQ(result.source_frames, graph.frames.size());
    // The number of source frames covered so far, which is also the index the next kept frame must
    // have: holds of 3 and 2 put the following frames at 3 and 5. A gap or an overlap fails at the
    // first kept frame it touches, and the sum after the loop checks the tail.
    std::uint64_t held = 0;
    for (std::size_t k = 0; k < result.frames.size(); ++k) {
      const OptimizedFrame& frame = result.frames[k];
      ASSERT_EQ(frame.frame_index, held) << "kept frame " << k;
      EXPECT_EQ(frame.nodes, graph.frames[frame.frame_index].nodes);
      held += frame.hold_count;
    }
    EXPECT_EQ(held, graph.frames.size());
  }
  EXPECT_GT(checked, 40u);
}

// Fed the graph as it grows, a few frames at a time, the optimiser keeps the frames a whole run
// keeps, with the same differences and holds, and writes its summary once, at the end.
TEST(FrameGraphOptimizer, ExtendingAsTheGraphGrowsGivesTheWholeResult) {
  std::vector<CompiledFrame> frames;
  // Repeats, moves small enough to merge and jumps that start a new kept frame, so that some runs
  // cross the points where extend is called.
  for (std::int32_t tx : {0, 0, 5, 400, 400, 2000, 2001, 2001, 9000}) {
    frames.push_back(frame({node(1, 1, at(tx)), node(2, 2, at(-tx), CharacterKind::Bitmap)}));
  }
  frames.push_back(frame({node(3, 1)}, true));
  frames.push_back(frame({}, true));
  const FrameGraph full = graph_of(frames);
  OptimizedFrameGraph whole;
  std::string whole_summary;
  {
    // The scope ends this capture before the stepwise run starts, so the two summaries are read
    // apart.
    log::Capture capture;
    whole = FrameGraphOptimizer::optimize(full);
    whole_summary = summary(capture);
  }

  log::Capture capture;
  FrameGraphOptimizer optimizer;
  // Its frames are copied from full with frame_index already set. Its own total_frames stays 0 as
  // they are pushed, and total_frames is not among the fields compared below.
  FrameGraph growing = graph_of({});
  // The repeated 1 is a call with nothing new. Stopping at 4 splits the pair at 400 twips: frame 3
  // is kept in one call, and frame 4 has to raise its hold count in the next.
  for (const std::size_t upto : {1u, 1u, 4u, 8u, 11u}) {
    while (growing.frames.size() < upto) growing.frames.push_back(full.frames[growing.frames.size()]);
    optimizer.extend(growing);
  }
  EXPECT_TRUE(capture.find("[FrameGraphOptimizer]").empty());
  optimizer.finish();
  EXPECT_EQ(summary(capture), whole_summary);
  const OptimizedFrameGraph& result = optimizer.result();
  ASSERT_EQ(result.frames.size(), whole.frames.size());
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const OptimizedFrame& a = result.frames[i];
    const OptimizedFrame& b = whole.frames[i];
    EXPECT_EQ(a.frame_index, b.frame_index);
    EXPECT_EQ(a.hold_count, b.hold_count);
    // Compared exactly, as both ways have to do the same arithmetic on the same pair of frames.
    EXPECT_EQ(a.similarity, b.similarity);
    EXPECT_EQ(a.added, b.added);
    EXPECT_EQ(a.removed, b.removed);
    EXPECT_EQ(a.changed, b.changed);
    EXPECT_EQ(a.motion, b.motion);
    // Asks for the same storage, not just equal nodes: the list passes from full through growing
    // to the result without being copied.
    EXPECT_TRUE(a.nodes.shares(full.frames[a.frame_index].nodes));
  }
  EXPECT_EQ(result.bitmap_usage, whole.bitmap_usage);
  EXPECT_EQ(result.source_frames, whole.source_frames);
  EXPECT_EQ(result.reduction_percent, whole.reduction_percent);
}

}  // namespace
}  // namespace kestrel
