// How far the engine compiles a timeline: preparing a frame compiles the root timeline up to it
// and the sprites it reaches, nothing after it; and the owner's cancel stops a load, a
// preparation or a render, leaving the engine usable once the flag is clear.

#include "base/log.h"
#include "engine_test_util.h"
#include "support/hostile_movies.h"
#include "support/long_timeline_movie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kestrel {
namespace {

using test::draw;
using test::loaded;

// Regression: every load replayed the whole timeline (10 000 depths over 20 000 frames took
// 22 s before its first frame). The first frames now cost what they hold; the rest is compiled
// when reached, and draws as the first frame does, the stage never changing.
TEST(EngineTimeline, EarlyFramesCompileNothingAfterThem) {
  const test::Bytes file = test::long_timeline_movie(300, 3000);
  log::Capture capture;
  auto engine = loaded(file);
  const RenderedFrame first = draw(*engine, 0);
  for (std::uint32_t f = 1; f < 30; ++f) (void)draw(*engine, f);
  engine->reset_playback();
  EXPECT_EQ(draw(*engine, 3).rgba, first.rgba);
  EXPECT_TRUE(capture.find("[TimelineCompiler] Compiled").empty());
  EXPECT_EQ(engine->total_frames(), 3000u);

  EXPECT_EQ(draw(*engine, 2999).rgba, first.rgba);
  const auto compiled = capture.find("[TimelineCompiler] Compiled");
  ASSERT_EQ(compiled.size(), 1u);
  EXPECT_EQ(compiled[0].message, "[TimelineCompiler] Compiled 3000 frames, 300 render nodes avg, 0 sprite refs");
}

// A sprite's timeline is compiled when a frame first places it, and then draws.
TEST(EngineTimeline, ASpriteIsCompiledWhenAFrameFirstReachesIt) {
  swf::DefineSprite sprite;
  sprite.id = 2;
  sprite.frame_count = 1;
  sprite.tags = {test::place(1, 1), swf::ShowFrame{}, swf::End{}};
  std::vector<swf::Tag> tags{test::rect_shape(1, {0, 2000, 0, 2000}, {255, 0, 0, 255}), sprite};
  for (int f = 0; f < 10; ++f) tags.push_back(swf::ShowFrame{});
  tags.push_back(test::place(2, 1));
  tags.push_back(swf::ShowFrame{});
  log::Capture capture;
  auto engine = loaded(test::movie(tags));
  for (std::uint32_t f = 0; f < 10; ++f) EXPECT_EQ(test::pixel(draw(*engine, f), 50, 50), test::kWhitePx);
  EXPECT_TRUE(capture.find("Sprite timeline compiled").empty());
  EXPECT_EQ(test::pixel(draw(*engine, 10), 50, 50), test::kRedPx);
  EXPECT_EQ(capture.find("Sprite timeline compiled: id=2, 1 frames").size(), 1u);
}

TEST(EngineTimeline, ASetCancelStopsEachCallUntilItIsClear) {
  const test::Bytes file = test::long_timeline_movie(50, 200);
  const auto load = [&](SwfRenderEngine& e) { return e.load_swf(file); };
  // Stopped inside its decompression, which fails with the reader's text; the load still ends as
  // cancelled work.
  const test::Bytes compressed = test::SwfBuilder().show_frame().end().zws();
  const auto load_compressed = [&](SwfRenderEngine& e) { return e.load_swf(compressed); };
  const struct Row {
    const char* call;
    std::function<Status(SwfRenderEngine&)> before;  // with the flag clear
    std::function<Status(SwfRenderEngine&)> run;
  } rows[] = {
      {"load", [](SwfRenderEngine&) -> Status { return {}; }, load},
      {"load of a compressed movie", [](SwfRenderEngine&) -> Status { return {}; }, load_compressed},
      {"prepare of a far frame", load, [](SwfRenderEngine& e) { return e.prepare_frame(150); }},
      {"render",
       [&](SwfRenderEngine& e) -> Status {
         KESTREL_TRY(load(e));
         return e.prepare_frame(0);
       },
       [](SwfRenderEngine& e) -> Status {
         auto frame = e.render_frame(0);
         if (!frame) return std::unexpected(frame.error());
         return {};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    SwfRenderEngine engine(100, 100, GpuRendererFactory{});
    std::atomic<bool> cancel{false};
    engine.set_cancel(&cancel);
    ASSERT_TRUE(row.before(engine));
    cancel = true;
    const Status stopped = row.run(engine);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), "Job error: Cancelled by user");
    cancel = false;
    const Status resumed = row.run(engine);
    EXPECT_TRUE(resumed) << resumed.error().display();
  }
}

// Frame 0 drawn while another thread sets the cancel 30 ms in: the draw ends as cancelled work.
void expect_cancelled_render(SwfRenderEngine& engine, std::atomic<bool>& cancel) {
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel = true;
  });
  const auto stopped = engine.render_frame(0);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "Job error: Cancelled by user");
}

// Regression: a cancel during the first frame of a shape of a million edges was not seen until
// its tessellation had ended (0.8 to 1.9 s), and the frame was drawn. The frame now ends as
// cancelled work, and with the flag clear the same frame draws the shape.
TEST(EngineTimeline, ACancelDuringAHugeShapesTessellationEndsTheFrame) {
  SwfRenderEngine engine(275, 200, GpuRendererFactory{});
  std::atomic<bool> cancel{false};
  engine.set_cancel(&cancel);
  ASSERT_TRUE(engine.load_swf(test::staircase_movie()));
  ASSERT_TRUE(engine.prepare_frame(0));
  expect_cancelled_render(engine, cancel);
  cancel = false;
  const auto drawn = engine.render_frame(0);
  ASSERT_TRUE(drawn) << drawn.error().display();
  EXPECT_NE(test::pixel(*drawn, 50, 150), test::kWhitePx);  // below the diagonal the stairs climb
}

// Regression: the drawing of one frame never looked at the cancel, so a frame of a stage-sized
// square at thousands of depths (seconds of fills) answered it only when drawn whole. The draw
// now ends within a few dozen triangles and the frame is cancelled work.
TEST(EngineTimeline, ACancelDuringTheDrawingOfManyLargeFillsEndsTheFrame) {
  SwfRenderEngine engine(1280, 720, GpuRendererFactory{});
  std::atomic<bool> cancel{false};
  engine.set_cancel(&cancel);
  ASSERT_TRUE(engine.load_swf(test::stacked_squares_movie(10000)));
  ASSERT_TRUE(engine.prepare_frame(0));
  expect_cancelled_render(engine, cancel);
}

}  // namespace
}  // namespace kestrel
