// What the author hides stays hidden and what they show is drawn: button hit areas, colour
// transforms down through sprites and button records, sprites as button states, static text in
// its records' colours, GIF pictures and shapes without a fill; and the GPU renderer drawing all
// of these movies as the CPU renderer does.

#include "base/log.h"
#include "engine/render/scene_math.h"
#include "engine/render_engine/swf_render_engine.h"
#include "platform/gpu/gpu.h"
#include "scene_movies.h"
#include "support/env.h"
#include "support/frame_artifact.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrel {
namespace {

using namespace test;

bool near(const Pixel& got, const Pixel& want, int tolerance) {
  for (int c = 0; c < 4; ++c) {
    if (std::abs(int{got[c]} - int{want[c]}) > tolerance) return false;
  }
  return true;
}

::testing::AssertionResult pixel_is(const RenderedFrame& f, std::uint32_t x, std::uint32_t y, Pixel want,
                                    int tolerance = 0) {
  const Pixel got = pixel(f, x, y);
  if (near(got, want, tolerance)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << int{got[0]} << "," << int{got[1]}
                                       << "," << int{got[2]} << "," << int{got[3]} << ", wanted " << int{want[0]} << ","
                                       << int{want[1]} << "," << int{want[2]} << "," << int{want[3]};
}

struct Probe {
  std::uint32_t x, y;
  Pixel want;
  int tolerance = 0;
};

struct Case {
  const char* name;
  Bytes movie;
  std::vector<Probe> probes;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = loaded(c.movie);
    const RenderedFrame f = draw(*engine, 0);
    for (const Probe& p : c.probes) EXPECT_TRUE(pixel_is(f, p.x, p.y, p.want, p.tolerance));
    save_frame_if_failed(f, c.name);
  }
}

constexpr Pixel kBlackPx{0, 0, 0, 255};

// Regression: a button without an up-state record kept all its records, its hit area among
// them, so an invisible click area the size of the stage covered the movie in black.
TEST(SceneComposition, HitAreasOfButtonsAreNeverDrawn) {
  check({
      {"hit-only button over a red square", hit_only_button_movie(), {{50, 50, kRedPx}, {5, 5, kWhitePx}}},
      {"hit area and over state", hit_and_over_button_movie(), {{10, 10, kBluePx}, {50, 50, kWhitePx}}},
  });
}

// Regression: colour transforms stopped at sprites and buttons, so content the author faded out
// or tinted drew in its own colours. A blue layer at alpha 127 over red or white:
// 255 × 128 / 255 = 128 of the colour under it shows.
TEST(SceneComposition, ColourTransformsReachSpriteContentsAndButtonRecords) {
  const Pixel blue_over_red{128, 0, 127, 255};
  const Pixel blue_over_white{128, 128, 255, 255};
  check({
      {"button record at alpha 0", button_transform_movie(kNoAlpha, {}), {{50, 50, kRedPx}}},
      {"button at alpha 0", button_transform_movie({}, kNoAlpha), {{50, 50, kRedPx}}},
      {"button at half alpha", button_transform_movie({}, kHalfAlpha), {{50, 50, blue_over_red, 1}}},
      {"record at half alpha", button_transform_movie(kHalfAlpha, {}), {{50, 50, blue_over_red, 1}}},
      // The record's own transform comes first: red, then the button's turns red into blue.
      {"record tinted red inside a button tinted blue",
       button_transform_movie(kRedTint, {0, 0, 0, 256, 0, 0, 255, 0}),
       {{50, 50, kBluePx}}},
      {"sprite at half alpha", transformed_sprite_movie(kHalfAlpha), {{50, 50, blue_over_white, 1}}},
      {"sprite at alpha 0", transformed_sprite_movie(kNoAlpha), {{50, 50, kWhitePx}}},
      {"tinted sprite", transformed_sprite_movie(kRedTint), {{50, 50, kRedPx}}},
      // Alpha 0.5 × 0.5: 64 of 255 blue over white.
      {"half alpha inside half alpha", transformed_sprite_movie(kHalfAlpha, true), {{50, 50, {191, 191, 255, 255}, 1}}},
  });
}

TEST(SceneComposition, ColourTransformsConcatenateAsTheyApply) {
  const swf::CxForm identity{};
  const swf::CxForm add{256, 256, 256, 256, 10, -20, 30, 0};
  const swf::CxForm half{128, 128, 128, 128, 0, 0, 0, 0};
  struct Row {
    const char* name;
    swf::CxForm parent, child, want;
  };
  const Row rows[] = {
      {"identity parent", identity, add, add},
      {"identity child", half, identity, half},
      {"multipliers multiply", half, half, {64, 64, 64, 64, 0, 0, 0, 0}},
      {"the parent scales the child's adders", half, add, {128, 128, 128, 128, 5, -10, 15, 0}},
      {"the parent's adders come last", add, half, {128, 128, 128, 128, 10, -20, 30, 0}},
      {"saturating",
       {32767, 256, 256, 256, 32767, 0, 0, 0},
       {32767, 256, 256, 256, 32767, 0, 0, 0},
       {32767, 256, 256, 256, 32767, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(concat_color_transform(row.parent, row.child), row.want);
  }
  // Applying the concatenation is applying the child and then the parent, to within a step.
  const Color c{0.8f, 0.4f, 0.2f, 1.0f};
  const Color once = apply_color_transform(c, concat_color_transform(half, add));
  const Color twice = apply_color_transform(apply_color_transform(c, add), half);
  EXPECT_NEAR(once.r, twice.r, 1.5f / 255);
  EXPECT_NEAR(once.g, twice.g, 1.5f / 255);
  EXPECT_NEAR(once.b, twice.b, 1.5f / 255);
}

// Regression: a button record that placed a sprite drew nothing; it shows the sprite's first
// frame, as a sprite that frame preparation never reached does.
TEST(SceneComposition, ASpriteAsAButtonsUpStateIsDrawn) {
  check({{"sprite as up state", sprite_button_movie(), {{50, 50, kBluePx}, {5, 5, kWhitePx}}}});
}

// Regression: every record of a static text took the first record's colour.
TEST(SceneComposition, StaticTextRecordsKeepTheirOwnColours) {
  // Bars 200 units wide from x 100 at 1024 twips an em: 5 to 15 px, and 50 px further on.
  check(
      {{"two-colour static text", two_colour_text_movie(), {{7, 30, kRedPx}, {57, 30, kBluePx}, {30, 30, kWhitePx}}}});
}

// Regression: GIF data in a DefineBitsJPEG2 was dropped and its place left empty.
TEST(SceneComposition, GifPicturesInJpegTagsAreDrawn) {
  check({{"gif bitmap", gif_bitmap_movie(), {{5, 5, kRedPx}, {15, 5, kBluePx}, {25, 5, kWhitePx}}}});
}

// Regression: a shape with no fill style was filled with grey, so an outline drawn round a scene
// hid the scene behind an opaque slab.
TEST(SceneComposition, AShapeWithoutAFillDrawsNothing) {
  check({{"outline over fill", outline_over_fill_movie(), {{50, 50, kRedPx}, {5, 5, kWhitePx}, {0, 0, kWhitePx}}}});
  // The same outline inside a sprite and as a button's up state.
  Bytes in_sprite = movie({rect_shape(1, kMiddle, kRedRgba),
                           [] {
                             swf::DefineShape s = rect_shape(2, kWholeStage, kBlackRgba);
                             s.shape.styles.fill_styles.clear();
                             return s;
                           }(),
                           sprite_of(4, {place(2, 1)}), button_of(3, {button_record(2, 1, {.up = true})}), place(1, 1),
                           place(4, 2), place(3, 3), swf::ShowFrame{}});
  check({{"outline in a sprite and a button", in_sprite, {{50, 50, kRedPx}, {5, 5, kWhitePx}}}});
}

// One composition rule for every place a character can sit: the same shapes, bitmaps and texts
// drawn from the root list, from inside a sprite and as a button's up record give one picture.
TEST(SceneComposition, RootSpriteAndButtonDrawTheSameCharacterAlike) {
  const swf::Matrix at{65536, 0, 0, 65536, 200, 300};
  struct Kind {
    const char* name;
    std::vector<swf::Tag> definitions;
  };
  swf::DefineBits gif;
  gif.code = 21;
  gif.version = 2;
  gif.id = 1;
  gif.image_data = red_blue_gif();
  const std::vector<Kind> kinds = {
      {"shape", {rect_shape(1, kMiddle, kRedRgba)}},
      {"bitmap", {gif}},
  };
  const swf::CxForm tint{128, 256, 256, 256, 0, 0, 100, 0};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<RenderedFrame> frames;
    for (int where = 0; where < 3; ++where) {
      std::vector<swf::Tag> tags = kind.definitions;
      if (where == 0) tags.push_back(place_with(1, 1, tint, at));
      if (where == 1) {
        tags.push_back(sprite_of(4, {place_with(1, 1, tint, at)}));
        tags.push_back(place(4, 1));
      }
      if (where == 2) {
        swf::ButtonRecord r = button_record(1, 1, {.up = true}, tint);
        r.matrix = at;
        tags.push_back(button_of(3, {r}));
        tags.push_back(place(3, 1));
      }
      tags.push_back(swf::ShowFrame{});
      auto engine = loaded(movie(tags));
      frames.push_back(draw(*engine, 0));
    }
    EXPECT_EQ(frames[0].rgba, frames[1].rgba) << "in a sprite";
    EXPECT_EQ(frames[0].rgba, frames[2].rgba) << "in a button";
    EXPECT_NE(count(frames[0], kWhitePx), 100u * 100u) << "nothing drawn";
    save_frame_if_failed(frames[1], std::string(kind.name) + "-sprite");
    save_frame_if_failed(frames[2], std::string(kind.name) + "-button");
  }
}

// Share of pixels whose four channels all lie within `tolerance` of the other frame's.
double agreement(const RenderedFrame& a, const RenderedFrame& b, int tolerance) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return 0.0;
  std::size_t close = 0;
  const std::size_t n = std::size_t{a.width} * a.height;
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = true;
    for (int c = 0; c < 4 && ok; ++c) ok = std::abs(int{a.rgba[i * 4 + c]} - int{b.rgba[i * 4 + c]}) <= tolerance;
    close += ok;
  }
  return n == 0 ? 0.0 : static_cast<double>(close) / static_cast<double>(n);
}

// Every movie of this suite on the real (software) Vulkan device and on the CPU: the two agree
// within 8 per channel nearly everywhere (edges may round either way).
TEST(SceneComposition, TheGpuRendererDrawsTheseMoviesAsTheCpuDoes) {
  ScopedEnv env;
  env.set(platform::gpu::kAllowSoftwareEnv, "1");
  log::set_max_level(log::Level::Error);
  std::string table = "movie | within 8 per channel\n";
  for (const NamedMovie& m : scene_movies()) {
    SCOPED_TRACE(m.name);
    auto gpu = make_swf_render_engine(100, 100);
    ASSERT_TRUE(gpu.has_value());
    ASSERT_TRUE((*gpu)->load_swf(m.bytes));
    ASSERT_TRUE((*gpu)->prepare_frame(0));
    const Result<RenderedFrame> on_gpu = (*gpu)->render_frame(0);
    ASSERT_TRUE(on_gpu.has_value());
    const auto* engine = dynamic_cast<const SwfRenderEngine*>(gpu->get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->renderer_name(), "gpu");
    auto cpu = loaded(m.bytes);
    const RenderedFrame on_cpu = draw(*cpu, 0);
    const double share = agreement(*on_gpu, on_cpu, 8);
    EXPECT_GE(share, 0.98);
    table += fmt::format("{} | {:.2f}%\n", m.name, share * 100.0);
    save_frame_if_failed(*on_gpu, m.name + "-gpu");
    save_frame_if_failed(on_cpu, m.name + "-cpu");
  }
  log::set_max_level(log::Level::Info);
  std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace kestrel
