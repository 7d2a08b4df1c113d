#include "engine/render/text_layout.h"

#include "base/log.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render/render_test_util.h"
#include "engine/render/shape_test_util.h"
#include "support/corpus.h"
#include "support/frame_artifact.h"
#include "support/paths.h"
#include "support/swf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>

namespace kestrel {
namespace {

using Records = std::vector<swf::ShapeRecord>;

// A square glyph outline of side `side` units with its top-left corner at (x, y).
Records square(std::int32_t x, std::int32_t y, std::int32_t side) { return test::square_records(x, y, side); }

struct FontSpec {
  std::uint16_t id = 1;
  std::vector<Records> glyphs{};
  std::vector<std::uint16_t> codes{};
  std::vector<std::int32_t> advances{};
  std::vector<swf::KerningRecord> kerning{};
  std::uint16_t ascent = 800;
  bool has_layout = true;
  std::uint8_t version = 2;
};

Character font(const FontSpec& spec) {
  Character::Font f;
  f.id = spec.id;
  f.glyph_shapes = spec.glyphs;
  f.codes = spec.codes;
  f.advances = spec.advances;
  f.kerning = spec.kerning;
  f.ascent = spec.ascent;
  f.has_layout = spec.has_layout;
  f.version = spec.version;
  return {std::move(f)};
}

// Glyph i of a test font is a square of side 100 + i, so a run shows which glyph it drew.
std::vector<Records> numbered_glyphs(std::size_t n) {
  std::vector<Records> glyphs{};
  for (std::size_t i = 0; i < n; ++i) glyphs.push_back(square(0, -800, static_cast<std::int32_t>(100 + i)));
  return glyphs;
}
std::size_t glyph_number(const Glyph& g) {
  return static_cast<std::size_t>(std::get<swf::StraightEdge>(g.shape.records[1]).dx - 100);
}

TextLayout layout_of(std::initializer_list<Character> characters) {
  SwfMovie movie;
  for (const Character& c : characters) movie.characters.emplace(c.id(), c);
  TextLayout layout;
  layout.extract_fonts(movie);
  return layout;
}

Character::Text text(std::vector<std::uint16_t> codes, bool edit = false, std::optional<std::uint16_t> font_id = 1,
                     float height_px = 51.2f) {
  Character::Text t;
  t.codes = std::move(codes);
  t.bounds = {0, 0, 200, height_px};
  t.font_id = font_id;
  t.color = {255, 0, 0, 255};
  t.id = 9;
  t.is_edit_text = edit;
  return t;
}

std::vector<float> xs(const std::vector<GlyphRun>& runs) {
  std::vector<float> out;
  for (const GlyphRun& r : runs) out.push_back(r.x);
  return out;
}

struct Box {
  float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = -x0, y1 = -x0;
};
Box bounds(const RenderShape& mesh) {
  Box b;
  for (const Vertex& v : mesh.vertices) {
    b.x0 = std::min(b.x0, v.position.x);
    b.y0 = std::min(b.y0, v.position.y);
    b.x1 = std::max(b.x1, v.position.x);
    b.y1 = std::max(b.y1, v.position.y);
  }
  return b;
}

TEST(TextLayout, NewLayoutDefaults) {
  const TextLayout layout;
  EXPECT_TRUE(layout.fonts.empty());
  EXPECT_EQ(layout.snap_scale, 1.0f);
  EXPECT_EQ(layout.ascent_ratio, 0.8f);
  EXPECT_TRUE(layout.use_ascent_ratio);
  EXPECT_TRUE(layout.spread_rounding);
}

TEST(TextLayout, ExtractFontsGlyphTables) {
  log::Capture capture;
  const TextLayout layout = layout_of({
      font({.id = 1, .glyphs = numbered_glyphs(3), .has_layout = false}),  // no code table
      font({.id = 2,
            .glyphs = numbered_glyphs(8),
            .codes = {60, 61, 62, 65, 63, 64, 66, 65},
            .advances = {300, 301, 302, 303, 304, 305, 306, 307},
            .kerning = {{65, 86, -100}},
            .ascent = 900}),
      Character{Character::Shape{}},  // not a font
  });
  ASSERT_EQ(layout.fonts.size(), 2u);

  const FontData& plain = layout.fonts.at(1);
  for (std::uint16_t code : {0, 1, 2}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(glyph_number(plain.glyph_by_code.at(code)), code);
    // Without a layout block the document's zero advances are no widths: half an em each.
    EXPECT_EQ(plain.glyph_by_code.at(code).advance, 512.0f);
  }
  EXPECT_EQ(plain.ascent, 800.0f);
  EXPECT_FALSE(plain.has_layout);

  const FontData& coded = layout.fonts.at(2);
  EXPECT_EQ(coded.glyphs.size(), 8u);
  EXPECT_EQ(coded.glyph_by_code.size(), 7u);
  EXPECT_EQ(glyph_number(coded.glyph_by_code.at(65)), 7u);  // the later glyph of a repeated code
  EXPECT_EQ(coded.glyph_by_code.at(65).advance, 307.0f);
  EXPECT_EQ(coded.glyphs[3].advance, 303.0f);
  EXPECT_EQ(coded.glyphs[3].font_id, 2);
  EXPECT_TRUE(coded.glyphs[3].shape.fill_styles.empty());
  EXPECT_EQ(coded.glyphs[3].shape.id, 0);
  ASSERT_EQ(coded.kerning_by_pair.size(), 1u);
  EXPECT_EQ(coded.kerning_by_pair.at(65u << 16 | 86u), -100);
  EXPECT_EQ(coded.ascent, 900.0f);

  EXPECT_EQ(capture.count(log::Level::Info, "[TextLayout] Extracted font id=1, glyphs=3, has_layout=false"), 1u);
  EXPECT_EQ(capture.count(log::Level::Info, "[TextLayout] Extracted font id=2, glyphs=7, has_layout=true"), 1u);
}

TEST(TextLayout, DefineFont3MetricsAreBroughtToTheCommonEmSquare) {
  const TextLayout layout = layout_of({
      font({.id = 3,
            .glyphs = {square(0, -16000, 20480)},
            .codes = {65},
            .advances = {10250},
            .kerning = {{65, 65, -2010}},
            .ascent = 18000,
            .version = 3}),
      font({.id = 4, .glyphs = {square(0, -16000, 20480)}, .has_layout = false, .version = 3}),
  });
  const FontData& f3 = layout.fonts.at(3);
  EXPECT_EQ(f3.glyphs[0].advance, 512.5f);
  EXPECT_EQ(f3.kerning_by_pair.at(65u << 16 | 65u), -101);  // -100.5, halves away from zero
  EXPECT_EQ(f3.ascent, 900.0f);
  EXPECT_EQ(f3.glyphs[0].outline_scale, 1.0f / 20.0f);
  // Without a layout block the defaults already are in 1024 units.
  EXPECT_EQ(layout.fonts.at(4).glyphs[0].advance, 512.0f);
  EXPECT_EQ(layout.fonts.at(4).ascent, 800.0f);
}

TEST(TextLayout, ExtractFontsReplacesByIdAndKeepsOthers) {
  TextLayout layout = layout_of({font({.id = 1, .glyphs = numbered_glyphs(2)}), font({.id = 2})});
  SwfMovie next;
  next.characters.emplace(1, font({.id = 1, .glyphs = numbered_glyphs(5)}));
  layout.extract_fonts(next);
  ASSERT_EQ(layout.fonts.size(), 2u);
  EXPECT_EQ(layout.fonts.at(1).glyphs.size(), 5u);
}

TEST(TextLayout, FontChoice) {
  EXPECT_FALSE(TextLayout{}.layout_text(text({0})).has_value());

  const TextLayout layout =
      layout_of({font({.id = 4, .glyphs = numbered_glyphs(2)}), font({.id = 7, .glyphs = numbered_glyphs(2)})});
  struct Row {
    const char* name;
    std::optional<std::uint16_t> font_id;
    std::uint16_t expected;
  };
  const Row rows[] = {{"named font", 7, 7}, {"unknown font: a font of the table", 99, 4}, {"no font id", {}, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto runs = layout.layout_text(text({0, 1}, false, row.font_id));
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].glyph.font_id, row.expected);
    EXPECT_EQ((*runs)[0].color, (Color{1, 0, 0, 1}));
  }
}

TEST(TextLayout, GlyphLookupByKindOfText) {
  // Glyph 0 carries code 1 and glyph 1 code 0; code 5 is in no entry of the code table.
  const TextLayout layout =
      layout_of({font({.glyphs = numbered_glyphs(10), .codes = {1, 0, 20, 21, 22, 23, 24, 25, 26, 27}})});
  struct Row {
    const char* name;
    bool edit;
    std::vector<std::uint16_t> codes;
    std::vector<std::size_t> glyphs;
    const char* debug;
  };
  const Row rows[] = {
      {"static text holds glyph indices, also where a code has the same value",
       false,
       {0, 1, 5},
       {0, 1, 5},
       "3 glyph_indices, 3 matched, 3 runs created (0 by index fallback)"},
      {"edit text holds codes; a code without a glyph falls back to that index",
       true,
       {0, 1, 5},
       {1, 0, 5},
       "3 glyph_indices, 3 matched, 3 runs created (1 by index fallback)"},
      {"a code that is neither is passed over",
       true,
       {20, 12, 21},
       {2, 3},
       "3 glyph_indices, 2 matched, 2 runs created (0 by index fallback)"},
      {"an index past the glyphs is passed over",
       false,
       {2, 10, 3},
       {2, 3},
       "3 glyph_indices, 2 matched, 2 runs created (0 by index fallback)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::Capture capture;
    const auto runs = layout.layout_text(text(row.codes, row.edit));
    ASSERT_TRUE(runs);
    std::vector<std::size_t> drawn;
    for (const GlyphRun& r : *runs) drawn.push_back(glyph_number(r.glyph));
    EXPECT_EQ(drawn, row.glyphs);
    // Passed-over codes do not move the pen.
    EXPECT_EQ(xs(*runs).back(), 512.0f * static_cast<float>(runs->size() - 1));
    EXPECT_EQ(capture.count(log::Level::Debug, fmt::format("[TextLayout] Text id=9: {}", row.debug)), 1u);
  }
}

TEST(TextLayout, PenAdvancesAndKerning) {
  const TextLayout layout = layout_of({font({.glyphs = numbered_glyphs(3),
                                             .codes = {65, 86, 87},
                                             .advances = {600, 700, 800},
                                             .kerning = {{86, 65, 40}, {65, 86, -100}, {65, 86, -5}}})});
  struct Row {
    const char* name;
    bool edit;
    std::vector<std::uint16_t> codes;
    std::vector<float> xs;
  };
  const Row rows[] = {
      {"edit text: the first matching pair", true, {65, 86, 87}, {0, 500, 1200}},
      {"static text kerns by the glyphs' codes", false, {0, 1, 0}, {0, 500, 1240}},
      {"a passed-over code still is the left code of the next pair", true, {65, 99, 86}, {0, 600}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto runs = layout.layout_text(text(row.codes, row.edit));
    ASSERT_TRUE(runs);
    EXPECT_EQ(xs(*runs), row.xs);
  }
}

TEST(TextLayout, SizeAndBaseline) {
  const TextLayout layout = layout_of({font({.glyphs = numbered_glyphs(1), .ascent = 700})});
  struct Row {
    float height_px;
    bool use_ratio;
    float size;
    float baseline;
  };
  const Row rows[] = {
      {5, true, 240, 192},        // at least 240 twips
      {30, true, 600, 480},       // round(0.8 × 600)
      {30.1f, true, 602, 482},    // round(481.6)
      {51.2f, false, 1024, 700},  // the font's ascent at one em per 1024 units
      {25.6f, false, 512, 350},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.height_px << (row.use_ratio ? " ratio" : " ascent"));
    TextLayout l = layout;
    l.use_ascent_ratio = row.use_ratio;
    const auto runs = l.layout_text(text({0}, false, 1, row.height_px));
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_FLOAT_EQ((*runs)[0].size, row.size);
    EXPECT_FLOAT_EQ((*runs)[0].y, row.baseline);
  }
}

TEST(TextLayout, SpreadRounding) {
  // Positions snap to 100-unit steps; glyphs advance 512: pens 0, 512, 1024, ...
  const TextLayout base = layout_of({font({.glyphs = numbered_glyphs(1), .has_layout = false})});
  struct Row {
    const char* name;
    bool spread;
    std::vector<float> xs;
  };
  const Row rows[] = {
      // Errors 12 and 24 add up past 20: the third glyph keeps x = 1000, the pen moves on by 20
      // after it.
      {"spread", true, {0, 500, 1000, 1600, 2100}},
      {"plain rounding", false, {0, 500, 1000, 1500, 2000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TextLayout layout = base;
    layout.snap_scale = 0.01f;
    layout.spread_rounding = row.spread;
    const auto runs = layout.layout_text(text({0, 0, 0, 0, 0}));
    ASSERT_TRUE(runs);
    EXPECT_EQ(xs(*runs), row.xs);
  }
}

TEST(TextLayout, NothingMatchedWarnsOnce) {
  const TextLayout layout = layout_of({font({.id = 3, .glyphs = numbered_glyphs(2), .codes = {66, 65}})});
  log::Capture capture;
  const auto runs = layout.layout_text(text({100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}, true));
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  EXPECT_EQ(
      capture.count(log::Level::Warn,
                    "[TextLayout] Text id=9: 0/12 glyphs matched! Font 3 has 2 glyph entries with codes: [65, 66]. "
                    "Indices: [100, 101, 102, 103, 104, 105, 106, 107, 108, 109]"),
      1u);

  capture.clear();
  EXPECT_TRUE(layout.layout_text(text({}, true))->empty());
  EXPECT_EQ(capture.count(log::Level::Warn, "glyphs matched"), 0u);
}

TEST(TextLayout, TessellateGlyphPlacement) {
  // One glyph: a 1024-unit square standing on the baseline (an em wide and high).
  const Records em_square = square(0, -1024, 1024);
  struct Row {
    const char* name;
    Records outline;
    std::uint8_t version;
    float size;
    float x;
    float y;
    swf::Matrix matrix;
    Box expected;  // output pixels
  };
  swf::Matrix moved;
  moved.a = moved.d = 2 * 65536;
  moved.tx = 200;
  moved.ty = 100;
  const Row rows[] = {
      {"one em at size 1024 is 51.2 px, offset by the pen", em_square, 2, 1024, 512, 0, {}, {25.6f, -51.2f, 76.8f, 0}},
      {"baseline in twips", em_square, 2, 1024, 0, 480, {}, {0, -27.2f, 51.2f, 24}},
      {"half the size halves outline and pen", em_square, 2, 512, 512, 0, {}, {12.8f, -25.6f, 38.4f, 0}},
      {"placement matrix", em_square, 2, 1024, 512, 480, moved, {61.2f, -49.4f, 163.6f, 53}},
      {"DefineFont3 outlines have a 20 times larger em square",
       square(0, -20480, 20480),
       3,
       1024,
       512,
       0,
       {},
       {25.6f, -51.2f, 76.8f, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TextLayout layout = layout_of({font({.glyphs = {row.outline}, .version = row.version})});
    GlyphRun run{layout.fonts.at(1).glyphs[0], {0, 0, 1, 1}, row.x, row.y, row.size, {}};
    const std::vector<RenderShape> shapes = TextLayout::tessellate_glyphs({&run, 1}, row.matrix);
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(shapes[0].color, (Color{0, 0, 1, 1}));
    EXPECT_FALSE(shapes[0].texture);
    const Box b = bounds(shapes[0]);
    EXPECT_NEAR(b.x0, row.expected.x0, 0.06);
    EXPECT_NEAR(b.y0, row.expected.y0, 0.06);
    EXPECT_NEAR(b.x1, row.expected.x1, 0.06);
    EXPECT_NEAR(b.y1, row.expected.y1, 0.06);
  }
}

// Regression: static text was laid out on one line at a size from its bounds, ignoring its text
// records; it goes where the records put it, in the records' fonts, through the text's matrix.
TEST(TextLayout, StaticTextFollowsItsRecords) {
  const TextLayout layout = layout_of(
      {font({.glyphs = numbered_glyphs(3)}), font({.id = 2, .glyphs = {{}, {}, square(0, -800, 400)}, .version = 1})});
  Character::Text t = text({0, 1, 2});
  t.placed = {{30, 200, 512, 1}, {150, 200, 512, 1}, {240, 500, 1024, 2}};
  t.matrix = {65536, 0, 0, 65536, 100, -40};
  const auto runs = layout.layout_text(t);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  const std::vector<RenderShape> shapes = TextLayout::tessellate_glyphs(*runs, swf::Matrix{});
  ASSERT_EQ(shapes.size(), 3u);
  // Output pixels: the pen plus the matrix's 100 twips across; the top of each square 800 units
  // above its baseline at its own size, the matrix 40 twips up.
  const Box expected[] = {
      {130 / 20.f, (200 - 400 - 40) / 20.f, (130 + 50) / 20.f, (200 - 400 - 40 + 50) / 20.f},
      {250 / 20.f, (200 - 400 - 40) / 20.f, (250 + 50.5f) / 20.f, (200 - 400 - 40 + 50.5f) / 20.f},
      {340 / 20.f, (500 - 800 - 40) / 20.f, (340 + 400) / 20.f, (500 - 800 - 40 + 400) / 20.f},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Box b = bounds(shapes[i]);
    EXPECT_NEAR(b.x0, expected[i].x0, 0.06);
    EXPECT_NEAR(b.y0, expected[i].y0, 0.06);
    EXPECT_NEAR(b.x1, expected[i].x1, 0.06);
    EXPECT_NEAR(b.y1, expected[i].y1, 0.06);
  }

  // A record naming a font the layout does not hold takes the text's font; a glyph index past
  // that font's glyphs is passed over.
  t.placed[2].font_id = 7;
  const auto fallback = layout.layout_text(t);
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->size(), 3u);
  EXPECT_EQ(glyph_number(fallback->at(2).glyph), 2u);
  t.codes[2] = 5;
  EXPECT_EQ(layout.layout_text(t)->size(), 2u);
}

// Regression: a glyph without an outline (the space of most fonts) was drawn as a filled block.
TEST(TextLayout, SpaceGlyphDrawsNothing) {
  const TextLayout layout =
      layout_of({font({.glyphs = {square(0, -700, 500), {}, square(0, -700, 500)}, .codes = {65, 32, 66}})});
  const auto runs = layout.layout_text(text({65, 32, 66}, true));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ(xs(*runs), (std::vector<float>{0, 512, 1024}));  // the space still advances the pen
  const std::vector<RenderShape> shapes = TextLayout::tessellate_glyphs(*runs, swf::Matrix{});
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_NEAR(bounds(shapes[1]).x0, 51.2f, 0.06);
}

// A text of the movie's own font drawn the way a frame draws it: "I I" in a font of bar glyphs,
// as DefineFont2 and as DefineFont3 (its outlines 20 times larger) — both the same picture.
TEST(TextLayout, TextFromAMovieFileRendersItsGlyphs) {
  for (const std::uint8_t version : {2, 3}) {
    SCOPED_TRACE(testing::Message() << "DefineFont" << int(version));
    const std::int32_t k = version == 3 ? 20 : 1;
    swf::DefineFont2 font_tag;
    font_tag.code = version == 3 ? 75 : 48;
    font_tag.version = version;
    font_tag.id = 1;
    font_tag.has_layout = true;
    // A bar 200 units wide and 800 high on the baseline, and an empty space.
    swf::Shape bar;
    bar.records = {test::move_to(100 * k, -800 * k), test::line(200 * k, 0), test::line(0, 800 * k),
                   test::line(-200 * k, 0), test::line(0, -800 * k)};
    for (auto& r : bar.records) {
      if (auto* sc = std::get_if<swf::StyleChange>(&r)) sc->fill_style0 = 1;
    }
    font_tag.glyphs = {bar, swf::Shape{}};
    font_tag.codes = {73, 32};
    font_tag.layout =
        swf::FontLayout{.ascent = static_cast<std::uint16_t>(800 * k),
                        .advances = {static_cast<std::int16_t>(400 * k), static_cast<std::int16_t>(400 * k)},
                        .bounds = {{}, {}},
                        .kerning = {}};
    swf::DefineText text_tag;
    text_tag.id = 2;
    text_tag.bounds = {0, 2000, 0, 1024};  // 51.2 px high: one em is 1024 twips
    swf::TextRecord record;
    record.font_id = 1;
    record.color = swf::Rgba{0, 0, 255, 255};
    record.height = 1024;
    record.y_offset = 819;  // the baseline, 40.95 px down
    record.glyphs = {{0, 400}, {1, 400}, {0, 400}};
    text_tag.records = {record};
    const swf::Bytes file = test::SwfBuilder().add(font_tag).add(text_tag).show_frame().fws();

    const Result<SwfMovie> movie = read_movie_document(file);
    ASSERT_TRUE(movie) << movie.error().message();
    TextLayout layout;
    layout.extract_fonts(*movie);
    const auto* text_char = movie->characters.at(2).get<Character::Text>();
    ASSERT_TRUE(text_char);
    const auto runs = layout.layout_text(*text_char);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 3u);
    const std::vector<RenderShape> shapes = TextLayout::tessellate_glyphs(*runs, swf::Matrix{});
    ASSERT_EQ(shapes.size(), 2u);

    // Baseline at 819 twips = 40.95 px; bars 10 px wide, 40 px high, at x = 5 and 45 px.
    CpuRenderer renderer(100, 50);
    const RenderedFrame frame = renderer.render(background_word(255, 255, 255, 255), shapes);
    const test::Pixel blue{0, 0, 255, 255}, white{255, 255, 255, 255};
    EXPECT_EQ(test::pixel_at(frame, 10, 20), blue);
    EXPECT_EQ(test::pixel_at(frame, 50, 20), blue);
    EXPECT_EQ(test::pixel_at(frame, 30, 20), white);  // the space
    EXPECT_EQ(test::pixel_at(frame, 10, 45), white);  // below the baseline
    EXPECT_EQ(test::pixel_at(frame, 70, 20), white);
    test::save_frame_if_failed(frame, fmt::format("font{}", version));
  }
}

// Real DefineFont3 movies: every glyph of every text finds its outline and comes out no larger
// than about an em of the text's size (outlines drawn at their own em square would be twenty
// times that).
TEST(TextLayout, CorpusFont3TextsHaveTextSizedGlyphs) {
  struct Row {
    const char* path;
    std::size_t texts;
  };
  const Row rows[] = {
      {"swf/open-flash-db-movies/hello-world/main.swf", 1},  // DefineFont3, no layout block
      {"swf/shumway/test/swfs/acid/acid-text-6.swf", 1},     // DefineFont3
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto bytes = test::corpus_file(row.path);
    const Result<SwfMovie> movie = read_movie_document(bytes);
    ASSERT_TRUE(movie);
    TextLayout layout;
    layout.extract_fonts(*movie);
    std::size_t texts = 0;
    for (const auto& [id, character] : movie->characters) {
      const auto* t = character.get<Character::Text>();
      if (!t) continue;
      ++texts;
      SCOPED_TRACE(testing::Message() << "text " << id);
      const auto runs = layout.layout_text(*t);
      ASSERT_TRUE(runs);
      EXPECT_EQ(runs->size(), t->codes.size());
      const std::vector<RenderShape> shapes = TextLayout::tessellate_glyphs(*runs, swf::Matrix{});
      EXPECT_FALSE(shapes.empty());
      const float em_px = runs->empty() ? 0 : (*runs)[0].size / 20;
      for (const RenderShape& s : shapes) {
        const Box b = bounds(s);
        EXPECT_LE(b.x1 - b.x0, 1.5f * em_px);
        EXPECT_LE(b.y1 - b.y0, 1.5f * em_px);
      }
    }
    EXPECT_EQ(texts, row.texts);
  }
}

// A field of `codes` in font 1 at 400 twips an em (20 px), with the bounds (px) and field data
// given.
Character::Text field_text(std::vector<std::uint16_t> codes, Character::Text::Bounds bounds,
                           Character::Text::Field field) {
  Character::Text t = text(std::move(codes), true);
  t.bounds = bounds;
  t.font_height = 400;
  t.field = std::move(field);
  return t;
}

std::vector<std::uint16_t> repeated(std::u16string_view piece, std::size_t times) {
  std::vector<std::uint16_t> codes;
  codes.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) codes.insert(codes.end(), piece.begin(), piece.end());
  return codes;
}

// Regression: a 100 × 30 px field of a million characters laid out and tessellated every glyph
// before the field's cut threw nearly all of them away: 8.7 GiB and 12 s for one frame. A field's
// layout now leaves out the glyphs wholly outside its bounds. What is drawn is the same: the cut
// meshes equal those of the whole layout (cull_to_field off) for every kind of field, placed
// straight, moved, rotated or scaled, with glyphs that reach past their advance (a curve, a glyph
// drawn far to the left of its pen); a field whose text fits keeps every run.
TEST(TextLayout, AFieldLaysOutOnlyTheGlyphsItsBoundsCanShow) {
  const TextLayout layout = layout_of(
      {font({.glyphs = {square(100, -800, 200), test::circle_records(200, -400, 300), square(-3000, -800, 400), {}},
             .codes = {'A', 'O', 'W', ' '},
             .advances = {400, 400, 400, 400}})});
  using Field = Character::Text::Field;
  const Field one_line{};
  const Field lines{.multiline = true};
  const Field wrapped{.multiline = true, .word_wrap = true};
  swf::Matrix turned;  // 30 degrees and twice the size, moved 40 px right and down
  turned.a = turned.d = static_cast<std::int32_t>(2 * 65536 * std::cos(0.5236));
  turned.b = static_cast<std::int32_t>(2 * 65536 * std::sin(0.5236));
  turned.c = -turned.b;
  turned.tx = turned.ty = 800;
  swf::Matrix moved;
  moved.tx = -1234;
  moved.ty = 567;
  struct Row {
    const char* name;
    Character::Text text;
    swf::Matrix matrix = {};
    bool fits = false;
  };
  const Row rows[] = {
      {"a text that fits", field_text(repeated(u"AO A", 2), {0, 0, 100, 30}, one_line), {}, true},
      {"a line far wider than its field", field_text(repeated(u"AOW", 1000), {0, 0, 100, 30}, one_line)},
      {"far more lines than the field holds", field_text(repeated(u"AOWA\n", 400), {0, 0, 100, 30}, lines)},
      {"words wrapped into many lines", field_text(repeated(u"AO ", 1000), {0, 0, 100, 30}, wrapped)},
      {"a wide line aligned right", field_text(repeated(u"OA", 1000), {0, 0, 100, 30}, Field{.align = 1})},
      {"a wide line centred", field_text(repeated(u"OW", 1000), {0, 0, 100, 30}, Field{.align = 2})},
      {"a field off the origin, with margins",
       field_text(repeated(u"AOW\n", 300), {37.5f, 12.25f, 60, 45},
                  Field{.left_margin = 100, .right_margin = 60, .indent = 40, .leading = 30, .multiline = true})},
      {"a moved field", field_text(repeated(u"AOW\n", 300), {10, 10, 100, 30}, lines), moved},
      {"a turned and scaled field", field_text(repeated(u"AO \n", 300), {0, 0, 100, 30}, wrapped), turned},
  };
  TextLayout whole = layout;
  whole.cull_to_field = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto runs = layout.layout_text(row.text);
    const auto all_runs = whole.layout_text(row.text);
    ASSERT_TRUE(runs && all_runs);
    if (row.fits) {
      EXPECT_EQ(runs->size(), all_runs->size());
    } else {
      EXPECT_LT(runs->size(), 100u) << "of " << all_runs->size();
    }
    std::vector<RenderShape> cut = TextLayout::tessellate_glyphs(*runs, row.matrix);
    std::vector<RenderShape> reference = TextLayout::tessellate_glyphs(*all_runs, row.matrix);
    TextLayout::clip_to_field(row.text, row.matrix, cut);
    TextLayout::clip_to_field(row.text, row.matrix, reference);
    EXPECT_FALSE(cut.empty());
    EXPECT_TRUE(cut == reference) << cut.size() << " meshes against " << reference.size();
  }
  // A million characters: about the field's runs, on one line and on a hundred thousand lines.
  for (const auto& [name, codes, field] : {std::tuple{"one line", repeated(u"A", 1'000'000), one_line},
                                           std::tuple{"many lines", repeated(u"AAAAAAAAA\n", 100'000), lines}}) {
    SCOPED_TRACE(name);
    const auto runs = layout.layout_text(field_text(codes, {0, 0, 100, 30}, field));
    ASSERT_TRUE(runs);
    EXPECT_GT(runs->size(), 10u);
    EXPECT_LT(runs->size(), 40u);
  }
}

}  // namespace
}  // namespace kestrel
