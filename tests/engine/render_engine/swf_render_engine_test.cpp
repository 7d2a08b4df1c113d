// End-to-end tests of the render engine over movies built in the test: load, prepare, render.

#include "engine/render_engine/swf_render_engine.h"

#include "base/log.h"
#include "engine/image/image_codec.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/render_mesh.h"
#include "engine_test_util.h"
#include "support/frame_artifact.h"
#include "support/swf_bit_writer.h"
#include "support/swf_builder.h"
#include "support/swf_builder_records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kestrel {
namespace {

using namespace test;

constexpr swf::Rgba kRed{255, 0, 0, 255};
constexpr swf::Rgba kBlue{0, 0, 255, 255};
swf::Matrix scale_translate(double s, std::int32_t tx, std::int32_t ty) {
  const auto fixed = static_cast<std::int32_t>(s * 65536);
  return {fixed, 0, 0, fixed, tx, ty};
}

swf::Tag show() { return swf::ShowFrame{}; }

swf::Tag remove(std::uint16_t depth) {
  swf::RemoveObject r;
  r.code = 28;
  r.version = 2;
  r.depth = depth;
  return r;
}

swf::Tag background(swf::Rgba c) {
  swf::SetBackgroundColor t;
  t.color = c;
  return t;
}

swf::Tag sprite(std::uint16_t id, std::vector<swf::Tag> tags) {
  swf::DefineSprite s;
  s.id = id;
  for (const auto& t : tags) s.frame_count += std::holds_alternative<swf::ShowFrame>(t);
  s.tags = std::move(tags);
  s.tags.push_back(swf::End{});
  return s;
}

// A DefineBitsJPEG2 carrying PNG data (the JPEG tags accept PNG pictures).
swf::Tag png_bitmap(std::uint16_t id, std::uint32_t w, std::uint32_t h, const std::vector<Pixel>& pixels) {
  Bytes rgba;
  for (const Pixel& p : pixels) rgba.insert(rgba.end(), p.begin(), p.end());
  swf::DefineBits b;
  b.code = 21;
  b.version = 2;
  b.id = id;
  b.image_data = *image::encode_png(rgba, w, h);
  return b;
}

// The frame the CPU renderer draws for one solid rectangle in output pixels.
RenderedFrame reference_rect(std::uint32_t w, std::uint32_t h, float x0, float y0, float x1, float y1, Color c,
                             Pixel bg = kWhitePx) {
  RenderShape s;
  for (const Vec2 p : {Vec2{x0, y0}, Vec2{x1, y0}, Vec2{x1, y1}, Vec2{x0, y1}}) s.vertices.push_back({p, c, {}});
  s.indices = {0, 1, 2, 0, 2, 3};
  s.color = c;
  return CpuRenderer(w, h).render(background_word(bg[0], bg[1], bg[2], bg[3]), std::vector<RenderShape>{s});
}

constexpr Color kRedColor{1, 0, 0, 1};

TEST(SwfRenderEngine, WithoutAMovieNothingIsPreparedOrDrawn) {
  SwfRenderEngine engine(32, 16);
  EXPECT_EQ(engine.renderer_name(), "cpu");
  EXPECT_EQ(engine.frame_rate(), 24.0);
  EXPECT_EQ(engine.total_frames(), 0u);
  engine.reset_playback();
  const Status prepared = engine.prepare_frame(0);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), AppError::swf_runtime("No SWF loaded"));
  const auto rendered = engine.render_frame(0);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error(), AppError::swf_runtime("No SWF loaded"));
}

TEST(SwfRenderEngine, UnreadableFilesFailTheLoad) {
  SwfRenderEngine engine(32, 16);
  Bytes cut = test::SwfBuilder().add(test::rect_shape(1, {0, 200, 0, 200}, kRed)).show_frame().cws();
  cut.resize(6);
  const Status status = engine.load_swf(cut);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), AppError::Kind::SwfParse);
  EXPECT_TRUE(status.error().message().starts_with("SWF decompression failed: ")) << status.error().message();
  EXPECT_FALSE(engine.prepare_frame(0));
}

TEST(SwfRenderEngine, LoadRecordsNameTheMoviesMode) {
  struct Row {
    const char* name;
    Bytes file;
    std::vector<std::pair<log::Level, std::string>> records;
  };
  const std::vector<Pixel> red(4, kRedPx);
  swf::DefineVideoStream video;
  video.id = 4;
  video.num_frames = 1;
  video.width = 16;
  video.height = 16;
  video.codec_id = 3;
  const std::vector<Row> rows = {
      {"empty",
       movie({show()}),
       {{log::Level::Info,
         "[RenderEngine] SWF loaded: 0 characters (0 shapes, 0 bitmaps, 0 sprites, 0 texts, 0 video streams)"},
        {log::Level::Info, "[RenderEngine] SWF header: 100x100, 24.0fps, 1 frames"}}},
      {"jpeg stream",
       movie({png_bitmap(7, 2, 2, red), show(), png_bitmap(7, 2, 2, red), show()}),
       {{log::Level::Debug, "[RenderEngine] JPEG-stream video detected: bitmap id=7 updated in 2 frames"},
        {log::Level::Debug, "[RenderEngine] FrameGraph optimization skipped (JPEG-stream video)"}}},
      {"video",
       movie({video, show()}),
       {{log::Level::Info,
         "[RenderEngine] Detected video-based SWF with 1 video stream(s); using streaming ffmpeg decode"},
        {log::Level::Debug, "[RenderEngine] Skipping FrameGraph compilation for video-based SWF"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::Capture capture;
    auto engine = loaded(row.file);
    for (const auto& [level, text] : row.records) EXPECT_EQ(capture.count(level, text), 1u) << text;
  }
}

TEST(SwfRenderEngine, BackgroundOnlyFrame) {
  auto engine = loaded(movie({background({10, 20, 30, 255}), show()}));
  const RenderedFrame f = draw(*engine, 0);
  ASSERT_EQ(f.width, 100u);
  ASSERT_EQ(f.height, 100u);
  EXPECT_EQ(count(f, {10, 20, 30, 255}), 100u * 100u);
  EXPECT_EQ(f.frame_index, 0u);
}

TEST(SwfRenderEngine, RedSquareCoversExactlyItsPixels) {
  // 10 to 30 px on both axes.
  auto engine = loaded(movie({test::rect_shape(1, {200, 600, 200, 600}, kRed), test::place(1, 1), show()}));
  const RenderedFrame f = draw(*engine, 0);
  const RenderedFrame expected = reference_rect(100, 100, 10, 10, 30, 30, kRedColor);
  EXPECT_EQ(f.rgba, expected.rgba);
  EXPECT_EQ(pixel(f, 20, 20), kRedPx);
  EXPECT_EQ(pixel(f, 5, 5), kWhitePx);
  EXPECT_EQ(pixel(f, 40, 40), kWhitePx);
  test::save_frame_if_failed(f, "square");
}

TEST(SwfRenderEngine, PlacementsScaleAndTranslate) {
  struct Row {
    const char* name;
    std::vector<swf::Tag> tags;
  };
  const swf::Tag unit = test::rect_shape(1, {0, 200, 0, 200}, kRed);  // 10 px square at the origin
  const swf::Tag inner = test::place(1, 1, scale_translate(1, 100, 0));
  const std::vector<Row> rows = {
      {"scaled and translated", {unit, test::place(1, 1, scale_translate(2, 400, 200)), show()}},
      // The sprite moves the square 5 px right; the sprite itself is doubled and moved 10 px:
      // 2 × (x + 5) + 10 for x in 0..10 gives 20..40.
      {"sprite concatenation",
       {unit, sprite(2, {inner, show()}), test::place(2, 1, scale_translate(2, 200, 200)), show()}},
  };
  // Both land on 20..40 × 10..30 (the sprite row: 20..40 × 10..30 as well).
  const RenderedFrame expected = reference_rect(100, 100, 20, 10, 40, 30, kRedColor);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto engine = loaded(movie(row.tags));
    const RenderedFrame f = draw(*engine, 0);
    EXPECT_EQ(f.rgba, expected.rgba);
    test::save_frame_if_failed(f, row.name);
  }
}

TEST(SwfRenderEngine, RootTransformMapsTheStageOntoTheOutput) {
  // At twice the stage size the square lands where a doubled stage would put it.
  const swf::Tag square = test::rect_shape(1, {200, 600, 200, 600}, kRed);
  auto doubled = loaded(movie({square, test::place(1, 1), show()}), 200, 200);
  EXPECT_EQ(doubled->root_transform(), (swf::Matrix{131072, 0, 0, 131072, 0, 0}));
  auto big_stage =
      loaded(movie({test::rect_shape(1, {400, 1200, 400, 1200}, kRed), test::place(1, 1), show()}, {0, 4000, 0, 4000}),
             200, 200);
  const RenderedFrame a = draw(*doubled, 0);
  const RenderedFrame b = draw(*big_stage, 0);
  EXPECT_EQ(a.rgba, b.rgba);
  EXPECT_EQ(pixel(a, 40, 40), kRedPx);

  // The stage origin goes to the output's corner; unequal scales stretch.
  auto moved = loaded(movie({square, test::place(1, 1), show()}, {200, 2200, 200, 2200}), 200, 100);
  const RenderedFrame m = draw(*moved, 0);
  EXPECT_EQ(m.rgba, reference_rect(200, 100, 0, 0, 40, 20, kRedColor).rgba);
  test::save_frame_if_failed(m, "origin");

  // At the stage size the root transform is the identity.
  auto same = loaded(movie({square, test::place(1, 1), show()}));
  EXPECT_EQ(same->root_transform(), swf::Matrix{});
}

TEST(SwfRenderEngine, TranslucentFillsAndColourTransforms) {
  struct Row {
    const char* name;
    swf::Rgba fill;
    std::optional<swf::CxForm> cx;
    Pixel expected;
  };
  const std::vector<Row> rows = {
      {"half alpha", {255, 0, 0, 128}, std::nullopt, {255, 126, 126, 255}},
      {"multipliers", {200, 100, 50, 255}, swf::CxForm{128, 256, 512, 256, 0, 0, 0, 0}, {100, 100, 100, 255}},
      {"adders", {200, 100, 50, 255}, swf::CxForm{256, 256, 256, 256, 100, -100, 10, 0}, {255, 0, 60, 255}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    swf::PlaceObject p = test::place(1, 1);
    p.color_transform = row.cx;
    auto engine = loaded(movie({test::rect_shape(1, {200, 600, 200, 600}, row.fill), p, show()}));
    const RenderedFrame f = draw(*engine, 0);
    // Off the diagonal, where the CPU renderer's two triangles of the square overlap.
    const Pixel got = pixel(f, 25, 12);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], row.expected[c], 1) << "channel " << c;
  }
}

// Two nested squares drawn in the same direction: the non-zero rule fills the inner one, the
// even-odd rule leaves it open.
TEST(SwfRenderEngine, EvenOddAndNonZeroFills) {
  for (const bool non_zero : {false, true}) {
    SCOPED_TRACE(non_zero ? "non-zero" : "even-odd");
    swf::DefineShape s = test::rect_shape(1, {0, 2000, 0, 2000}, kRed);
    s.code = 83;
    s.version = 4;
    s.uses_fill_winding_rule = non_zero;
    swf::StyleChange inner;
    inner.move_to = swf::Point{600, 600};
    s.shape.records.emplace_back(inner);
    s.shape.records.emplace_back(swf::StraightEdge{800, 0});
    s.shape.records.emplace_back(swf::StraightEdge{0, 800});
    s.shape.records.emplace_back(swf::StraightEdge{-800, 0});
    s.shape.records.emplace_back(swf::StraightEdge{0, -800});
    auto engine = loaded(movie({s, test::place(1, 1), show()}));
    const RenderedFrame f = draw(*engine, 0);
    EXPECT_EQ(pixel(f, 10, 10), kRedPx);
    EXPECT_EQ(pixel(f, 50, 50), non_zero ? kRedPx : kWhitePx);
    test::save_frame_if_failed(f, non_zero ? "nonzero" : "evenodd");
  }
}

TEST(SwfRenderEngine, SpriteFollowsTheRootFrameAndHoldsItsLastFrame) {
  swf::PlaceObject move = test::place(1, 1, scale_translate(1, 1000, 0));
  move.character_id.reset();
  move.move = true;
  const Bytes file =
      movie({test::rect_shape(1, {0, 200, 0, 200}, kRed), sprite(2, {test::place(1, 1), show(), move, show()}),
             test::place(2, 1), show(), show(), show(), show()});
  auto engine = loaded(file);
  ASSERT_EQ(engine->total_frames(), 4u);
  for (std::uint32_t frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    const RenderedFrame f = draw(*engine, frame);
    // Frame 0 at x 0..10, frames 1 and later at x 50..60.
    EXPECT_EQ(pixel(f, 5, 5), frame == 0 ? kRedPx : kWhitePx);
    EXPECT_EQ(pixel(f, 55, 5), frame == 0 ? kWhitePx : kRedPx);
    ASSERT_TRUE(engine->sprite_display_lists().contains(2));
  }
}

TEST(SwfRenderEngine, BitmapWithTransparency) {
  // 2 × 1 picture: opaque blue, then fully transparent; placed at 10 px scale.
  const std::vector<Pixel> px = {kBluePx, {0, 255, 0, 0}};
  const Bytes file = movie({png_bitmap(1, 2, 1, px), test::place(1, 1, scale_translate(10, 0, 0)), show()});
  auto engine = loaded(file);
  const RenderedFrame f = draw(*engine, 0);
  EXPECT_EQ(pixel(f, 5, 5), kBluePx);
  EXPECT_EQ(pixel(f, 15, 5), kWhitePx);
  EXPECT_EQ(engine->bitmap_cache().entries.size(), 1u);
  test::save_frame_if_failed(f, "bitmap");
}

TEST(SwfRenderEngine, ButtonsDrawTheirUpState) {
  swf::DefineButton button;
  button.code = 34;
  button.version = 2;
  button.id = 3;
  swf::ButtonRecord up;
  up.state_up = true;
  up.character_id = 1;
  up.depth = 1;
  swf::ButtonRecord down = up;
  down.state_up = false;
  down.state_down = true;
  down.character_id = 2;
  down.depth = 2;
  button.records = {up, down};
  const Bytes file = movie({test::rect_shape(1, {0, 200, 0, 200}, kRed),
                            test::rect_shape(2, {1000, 1200, 0, 200}, kBlue), button, test::place(3, 1), show()});
  auto engine = loaded(file);
  const RenderedFrame f = draw(*engine, 0);
  EXPECT_EQ(pixel(f, 5, 5), kRedPx);
  EXPECT_EQ(pixel(f, 55, 5), kWhitePx);
}

TEST(SwfRenderEngine, RandomAccessAfterResetPlayback) {
  const Bytes file =
      movie({test::rect_shape(1, {0, 200, 0, 200}, kRed), test::rect_shape(2, {1000, 1200, 0, 200}, kBlue),
             test::place(1, 1), show(), test::place(2, 2), show(), remove(1), show()});
  auto sequential = loaded(file);
  std::vector<RenderedFrame> frames;
  for (std::uint32_t i = 0; i < 3; ++i) frames.push_back(draw(*sequential, i));
  EXPECT_EQ(pixel(frames[0], 5, 5), kRedPx);
  EXPECT_EQ(pixel(frames[0], 55, 5), kWhitePx);
  EXPECT_EQ(pixel(frames[1], 55, 5), kBluePx);
  EXPECT_EQ(pixel(frames[2], 5, 5), kWhitePx);

  auto seeking = loaded(file);
  for (const std::uint32_t i : {2u, 0u, 1u, 2u, 0u}) {
    SCOPED_TRACE(i);
    seeking->reset_playback();
    EXPECT_EQ(draw(*seeking, i).rgba, frames[i].rgba);
  }
  // Past the end nothing changes: the last prepared state is drawn, stamped with the number.
  ASSERT_TRUE(seeking->prepare_frame(3));
  const auto late = seeking->render_frame(48);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->rgba, frames[0].rgba);
  EXPECT_EQ(late->frame_index, 48u);
  EXPECT_DOUBLE_EQ(late->timestamp, 2.0);
}

TEST(SwfRenderEngine, UndefinedCharacterIsSkipped) {
  log::Capture capture;
  auto engine =
      loaded(movie({test::rect_shape(1, {200, 600, 200, 600}, kRed), test::place(99, 1), test::place(1, 2), show()}));
  const RenderedFrame f = draw(*engine, 0);
  EXPECT_EQ(pixel(f, 20, 20), kRedPx);
  EXPECT_EQ(capture.count(log::Level::Warn, "  [DL] Character id=99 (depth=1) NOT FOUND in dictionary"), 1u);
}

// A shape that tessellates to nothing (a filled rectangle of no size) is warned about in the
// display lists of sprites, up to the second nesting level, and passed over silently on the root
// list.
TEST(SwfRenderEngine, ShapesThatTessellateToNothingInSpritesAreWarnedAbout) {
  log::Capture capture;
  const Bytes file = movie({test::rect_shape(1, {0, 0, 0, 0}, kRed), sprite(2, {test::place(1, 1), show()}),
                            sprite(3, {test::place(2, 1), show()}), sprite(4, {test::place(3, 1), show()}),
                            test::place(1, 1), test::place(2, 2), test::place(3, 3), test::place(4, 4), show()});
  auto engine = loaded(file);
  const RenderedFrame f = draw(*engine, 0);
  EXPECT_EQ(count(f, kWhitePx), 100u * 100u);
  // Sprite 2's list is at level 0 as sprite 2 is placed on the root, at level 1 inside sprite 3
  // and at level 2 inside sprite 4 (not warned about).
  EXPECT_EQ(capture.count(log::Level::Warn, "    [SceneGraph] Shape id=1: tessellation returned None"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "    [SceneGraph]   Shape id=1: tessellation returned None"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "Shape id=1: tessellation returned None"), 2u);
}

TEST(SwfRenderEngine, SelfPlacingSpriteStopsAtTheRecursionLimit) {
  log::Capture capture;
  // Sprite 2 shows a square and itself again, moved 1 px to the right each level.
  const Bytes file = movie({test::rect_shape(1, {0, 100, 0, 100}, kRed),
                            sprite(2, {test::place(1, 1), test::place(2, 2, scale_translate(1, 20, 0)), show()}),
                            test::place(2, 1), show()});
  auto engine = loaded(file);
  const RenderedFrame f = draw(*engine, 0);
  // Levels 0 to 10 draw a square each: x from 0 to 15 px; level 11 is not drawn.
  EXPECT_EQ(pixel(f, 14, 2), kRedPx);
  EXPECT_EQ(pixel(f, 17, 2), kWhitePx);
  EXPECT_EQ(capture.count(log::Level::Warn, "Sprite recursion depth exceeded 10, stopping"), 1u);
  test::save_frame_if_failed(f, "recursion");
}

// Regression: a sprite placing itself three times expanded 3^11 nodes per frame and wrote a
// warning line for every branch that reached the depth limit (177 147 of them for frame 0).
// The frame now stops at its budget, with one warning for the budget and one for the depth.
TEST(SwfRenderEngine, FanOutSpriteStopsAtTheFrameBudgetWithOneWarning) {
  log::Capture capture;
  const Bytes file = fan_out_movie(3);
  EXPECT_LT(file.size(), 200u);
  auto engine = loaded(file);
  const RenderedFrame f = draw(*engine, 0);
  EXPECT_EQ(pixel(f, 2, 2), kRedPx);
  EXPECT_EQ(capture.count(log::Level::Warn,
                          "[ComposeFrame] Frame 0: composition budget reached (200000 placed characters, 4000000 "
                          "triangles); the rest of the frame is not drawn"),
            1u);
  EXPECT_LE(capture.count(log::Level::Warn, "Sprite recursion depth exceeded 10, stopping"), 1u);
  // The next frame has a budget of its own and draws the same.
  EXPECT_EQ(draw(*engine, 0).rgba, f.rgba);
}

// A DefineShape3 rectangle (twips) filled with a picture: `fills` are its fill styles and the
// edges use style `used` (1-based). The bitmap matrix maps the picture's pixels 1:1 at 20 twips
// each onto the rectangle's corner.
swf::DefineShape picture_rect(std::uint16_t id, swf::Rect b, std::vector<swf::FillStyle> fills, std::uint32_t used) {
  swf::DefineShape s = test::rect_shape(id, b, {});
  s.shape.styles.fill_styles = std::move(fills);
  std::get<swf::StyleChange>(s.shape.records.front()).fill_style0 = used;
  return s;
}

swf::FillStyle bitmap_fill(std::uint16_t bitmap, swf::Matrix m) {
  swf::FillStyle f;
  f.type = swf::FillType::ClippedBitmap;
  f.bitmap_id = bitmap;
  f.matrix = m;
  return f;
}

// Regression: only fill style 0 could be a picture fill, so a shape whose style 0 is the
// placeholder bitmap fill (id 65535, no such bitmap) and which fills with style 1 was grey.
TEST(SwfRenderEngine, PictureFillIsTheFirstStyleNamingAnExistingBitmap) {
  // A 2 × 2 picture at 10 px per pixel over the square (0, 0)–(20, 20).
  const std::vector<Pixel> px = {kRedPx, kBluePx, kBluePx, kRedPx};
  const swf::Matrix ten = scale_translate(200, 0, 0);
  const Bytes file = movie({png_bitmap(5, 2, 2, px),
                            picture_rect(1, {0, 400, 0, 400}, {bitmap_fill(65535, {}), bitmap_fill(5, ten)}, 2),
                            test::place(1, 1), show()});
  auto engine = loaded(file);
  const RenderedFrame f = draw(*engine, 0);
  EXPECT_EQ(pixel(f, 5, 5), kRedPx);
  EXPECT_EQ(pixel(f, 15, 5), kBluePx);
  EXPECT_EQ(pixel(f, 5, 15), kBluePx);
  EXPECT_EQ(pixel(f, 15, 15), kRedPx);
  EXPECT_EQ(pixel(f, 25, 25), kWhitePx);
  test::save_frame_if_failed(f, "picture-fill");
}

// Regression: a picture's colour transform was lost (its quad's colour was transformed, but the
// textured rasteriser never reads that colour). Pictures and picture-filled shapes take the
// transform of their node, and of the sprite they are in, as everything inside a sprite does.
TEST(SwfRenderEngine, ColourTransformsReachPictures) {
  const std::vector<Pixel> red(4, kRedPx);
  const swf::CxForm fade{256, 256, 256, 128, 0, 0, 0, 0};
  const swf::CxForm tint{0, 256, 256, 256, 0, 0, 255, 0};  // red to blue
  // Alpha 255 × 128 / 256 = 127 over white.
  const Pixel faded{255, 128, 128, 255};
  struct Row {
    const char* name;
    std::vector<swf::Tag> tags;
    Pixel want;
  };
  const auto placed = [](std::uint16_t id, std::optional<swf::CxForm> cx) {
    swf::PlaceObject p = test::place(id, 1, scale_translate(10, 0, 0));
    p.color_transform = cx;
    return p;
  };
  const swf::Tag bitmap = png_bitmap(5, 2, 2, red);
  const swf::Tag filled = picture_rect(1, {0, 40, 0, 40}, {bitmap_fill(5, scale_translate(20, 0, 0))}, 1);
  const std::vector<Row> rows = {
      {"faded bitmap", {bitmap, placed(5, fade), show()}, faded},
      {"tinted bitmap", {bitmap, placed(5, tint), show()}, kBluePx},
      {"faded picture fill", {bitmap, filled, placed(1, fade), show()}, faded},
      {"tinted picture fill", {bitmap, filled, placed(1, tint), show()}, kBluePx},
      {"bitmap in a sprite, transform on the sprite's node",
       {bitmap, sprite(2, {test::place(5, 1), show()}), placed(2, tint), show()},
       kBluePx},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto engine = loaded(movie(row.tags));
    const RenderedFrame f = draw(*engine, 0);
    EXPECT_EQ(pixel(f, 10, 10), row.want);
    EXPECT_EQ(pixel(f, 30, 30), kWhitePx);
    test::save_frame_if_failed(f, row.name);
  }
}

// A morph shape whose start and end shapes are the square `b` (twips), filled with a radial
// gradient from `inner` to `outer` at the start (and other colours at the end).
swf::DefineMorphShape gradient_morph(std::uint16_t id, swf::Rect b, swf::Rgba inner, swf::Rgba outer) {
  swf::DefineMorphShape m;
  m.id = id;
  m.start_bounds = m.end_bounds = b;
  swf::MorphFillStyle fill;
  fill.type = swf::FillType::RadialGradient;
  fill.start_matrix = fill.end_matrix = scale_translate(0.02, (b.x_min + b.x_max) / 2, (b.y_min + b.y_max) / 2);
  fill.gradient = {{{0, inner}, {0, {0, 255, 0, 255}}}, {{255, outer}, {255, {0, 255, 0, 255}}}};
  m.fill_styles = {fill};
  const swf::DefineShape square = test::rect_shape(id, b, {});
  m.start_edges.records = m.end_edges.records = square.shape.records;
  return m;
}

// A morph shape with a gradient fill draws its start shape in the gradient's mean colour on
// every frame of its tween, as a plain shape with that gradient does.
TEST(SwfRenderEngine, GradientMorphShapesDrawTheirStartShapeInTheMeanColour) {
  swf::DefineShape plain = test::rect_shape(3, {1200, 1800, 200, 800}, {});
  swf::FillStyle gradient;
  gradient.type = swf::FillType::RadialGradient;
  gradient.matrix = scale_translate(0.02, 1500, 500);
  gradient.gradient.records = {{0, {255, 0, 0, 255}}, {255, {0, 0, 255, 255}}};
  plain.shape.styles.fill_styles = {gradient};
  std::vector<swf::Tag> tags = {gradient_morph(1, {200, 800, 200, 800}, {255, 0, 0, 255}, {0, 0, 255, 255}),
                                gradient_morph(2, {200, 800, 1200, 1800}, {255, 255, 0, 255}, {255, 0, 255, 255}),
                                plain};
  constexpr std::uint16_t kFrames = 40;
  for (std::uint16_t f = 0; f < kFrames; ++f) {
    for (std::uint16_t id = 1; id <= 3; ++id) {
      swf::PlaceObject p = test::place(id, id);
      p.move = f > 0;
      if (f > 0) p.character_id.reset();
      if (id < 3) p.ratio = static_cast<std::uint16_t>(f * 65535 / (kFrames - 1));
      tags.push_back(p);
    }
    tags.push_back(show());
  }
  auto engine = loaded(movie(tags));
  ASSERT_EQ(engine->total_frames(), kFrames);
  const Pixel purple{127, 0, 127, 255}, pink{255, 127, 127, 255};
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    const RenderedFrame frame = draw(*engine, f);
    EXPECT_EQ(count(frame, purple), 30u * 30u * 2);  // the first morph and the plain shape
    EXPECT_EQ(count(frame, pink), 30u * 30u);
    if (HasFailure()) {
      test::save_frame_if_failed(frame, "gradient-morph");
      break;
    }
  }
}

// Writers disagree on where the Offset field of DefineMorphShape counts from, and some leave the
// end edges short or out. Only the start shape is drawn, so a morph whose end edges cannot be
// read at the offset still draws its start shape, in its gradient's mean colour.
TEST(SwfRenderEngine, GradientMorphDrawsWhateverItsOffsetAndEndEdges) {
  const swf::DefineMorphShape morph = gradient_morph(1, {200, 800, 200, 800}, {255, 0, 0, 255}, {0, 0, 255, 255});
  const Bytes tag = encode_tag(morph);
  const Bytes written(tag.begin() + ((tag[0] & 0x3F) == 0x3F ? 6 : 2), tag.end());
  // The Offset field follows the character id and the two bounds.
  BitWriter bounds;
  write::rect(bounds, morph.start_bounds);
  write::rect(bounds, morph.end_bounds);
  const std::size_t field = 2 + bounds.bytes().size();
  const std::uint32_t offset = written[field] | written[field + 1] << 8 | written[field + 2] << 16 |
                               static_cast<std::uint32_t>(written[field + 3]) << 24;
  const std::size_t end_edges = field + 4 + offset;
  ASSERT_LT(end_edges + 4, written.size());

  struct Row {
    const char* name;
    std::uint32_t offset;
    std::size_t length;  // of the tag body
  };
  const std::vector<Row> rows = {
      {"offset from the end of its field", offset, written.size()},
      {"offset from the start of its field", offset + 4, written.size()},
      {"offset from the start of the tag", static_cast<std::uint32_t>(end_edges), written.size()},
      {"offset of 0", 0, written.size()},
      {"end edges left out", offset, end_edges},
      {"end edges cut short", offset, end_edges + 3},
  };
  const Pixel purple{127, 0, 127, 255};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes body(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(row.length));
    for (int i = 0; i < 4; ++i) body[field + i] = static_cast<std::uint8_t>(row.offset >> (8 * i));
    swf::PlaceObject p = test::place(1, 1);
    p.ratio = 0;
    swf::PlaceObject tween = test::place(1, 1);
    tween.character_id.reset();
    tween.move = true;
    tween.ratio = 40000;
    auto engine = loaded(movie({swf::UnknownTag{46, body}, p, show(), tween, show()}));
    for (std::uint32_t f = 0; f < 2; ++f) {
      const RenderedFrame frame = draw(*engine, f);
      EXPECT_EQ(count(frame, purple), 30u * 30u) << "frame " << f;
      test::save_frame_if_failed(frame, row.name);
    }
  }
}

TEST(SwfRenderEngine, FrameRateZeroStampsTimeZero) {
  auto engine =
      loaded(movie({test::rect_shape(1, {200, 600, 200, 600}, kRed), test::place(1, 1), show(), show()}, kStage, 0));
  EXPECT_EQ(engine->frame_rate(), 0.0);
  ASSERT_TRUE(engine->prepare_frame(1));
  const auto f = engine->render_frame(1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 0.0);
}

TEST(SwfRenderEngine, JpegStreamShowsEachFramesPicture) {
  const std::vector<Pixel> red(4, kRedPx), blue(4, kBluePx);
  const Bytes file = movie({png_bitmap(1, 2, 2, red), test::place(1, 1), show(), png_bitmap(1, 2, 2, blue), show()});
  auto engine = loaded(file);
  ASSERT_TRUE(engine->is_jpeg_stream());
  // The picture is stretched onto the whole output.
  const RenderedFrame first = draw(*engine, 0);
  EXPECT_EQ(count(first, kRedPx), 100u * 100u);
  const RenderedFrame second = draw(*engine, 1);
  EXPECT_EQ(count(second, kBluePx), 100u * 100u);
  engine->reset_playback();
  EXPECT_EQ(count(draw(*engine, 0), kRedPx), 100u * 100u);
}

// Frames are the same whether meshes come from the cache, are never kept, or are evicted.
TEST(SwfRenderEngine, MeshCacheNeverChangesAFrame) {
  std::vector<swf::Tag> tags = {test::rect_shape(1, {0, 400, 0, 400}, kRed),
                                test::rect_shape(2, {0, 300, 0, 300}, kBlue), test::place(1, 1), test::place(2, 2),
                                show()};
  for (int i = 1; i < 12; ++i) {
    swf::PlaceObject m = test::place(1, 1, scale_translate(1, 60 * i, 30 * (i % 3)));
    m.character_id.reset();
    m.move = true;
    tags.push_back(m);
    tags.push_back(show());
  }
  const Bytes file = movie(tags);
  auto cached = loaded(file);
  draw(*cached, 0);
  ASSERT_EQ(cached->mesh_cache().size(), 2u);
  // Room for one of the two meshes, so that each frame evicts the other.
  const std::uint64_t tiny = cached->mesh_cache().bytes() * 3 / 4;
  cached->reset_playback();
  auto uncached = loaded(file, 100, 100, 0);
  auto evicting = loaded(file, 100, 100, tiny);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint32_t frame = 0; frame < 12; ++frame) {
      SCOPED_TRACE(frame);
      const RenderedFrame a = draw(*cached, frame);
      EXPECT_EQ(draw(*uncached, frame).rgba, a.rgba);
      EXPECT_EQ(draw(*evicting, frame).rgba, a.rgba);
    }
    for (auto* e : {cached.get(), uncached.get(), evicting.get()}) e->reset_playback();
  }
  EXPECT_EQ(cached->mesh_cache().size(), 2u);  // one mesh per shape, however often it moves
  EXPECT_EQ(uncached->mesh_cache().size(), 0u);
  EXPECT_GT(evicting->mesh_cache().evictions(), 0u);
  EXPECT_LE(evicting->mesh_cache().bytes(), tiny);
}

}  // namespace
}  // namespace kestrel
