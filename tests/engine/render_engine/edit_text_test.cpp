// Edit text as a field shows it: in the system font that stands in for a font the movie does not
// embed, with an HTML field's markup dropped, and laid out in the field's bounds (alignment,
// margins, line ends, word wrap).

#include "engine/render_engine/swf_render_engine.h"
#include "scene_movies.h"
#include "support/frame_artifact.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace test;

// Stretches of colour p along row y: the bars a line of the bar font shows there.
int runs_in_row(const RenderedFrame& f, std::uint32_t y, Pixel p) {
  int runs = 0;
  bool inside = false;
  for (std::uint32_t x = 0; x < f.width; ++x) {
    const bool is = pixel(f, x, y) == p;
    runs += is && !inside;
    inside = is;
  }
  return runs;
}

// The bar font at 400 twips an em: bars 200 of 400 units (3.9 of 7.8 px) wide, 15.6 px high on
// the first baseline, 15.6 px below the field's top; lines 19.5 px apart.
constexpr std::uint32_t kLine1 = 8, kLine2 = 27, kLine3 = 47;

// Regression: a field in a device font was drawn as a box in the text colour, or in whichever
// font the movie embedded for something else.
TEST(EditText, DeviceFontFieldsAreDrawnInASystemFont) {
  struct Row {
    const char* name;
    Bytes movie;
    std::uint32_t em;  // px: the field's font height, or the default 12 px of a field without one
  };
  const std::vector<Row> rows = {
      {"_sans", device_font_movie("_sans"), 20},
      {"_serif", device_font_movie("_serif"), 20},
      {"_typewriter", device_font_movie("_typewriter"), 20},
      {"a font without outlines", device_font_movie("Arial"), 20},
      {"no font, another font embedded", device_font_movie(""), 12},
  };
  for (const auto& [name, file, em] : rows) {
    SCOPED_TRACE(name);
    auto engine = loaded(file);
    const RenderedFrame f = draw(*engine, 0);
    const Box text = box_of(f, kBluePx);
    ASSERT_FALSE(text.empty()) << "nothing drawn";
    // "Hello": its capitals and ascenders stand 0.6 to 0.9 em tall on a baseline about one
    // ascent below the field's top, and it is 1.75 to 3.75 em wide.
    EXPECT_GE(text.height() * 10, em * 6);
    EXPECT_LE(text.height() * 10, em * 9);
    EXPECT_LE(text.y1, em + 1);
    EXPECT_LE(text.x0, 4u);
    EXPECT_GE(text.width() * 4, em * 7);
    EXPECT_LE(text.width() * 4, em * 15);
    // Glyphs, not a box and not bars: some column of the text is neither empty nor full.
    std::size_t blue = 0;
    bool partial_column = false;
    for (std::uint32_t x = text.x0; x <= text.x1; ++x) {
      std::uint32_t in_column = 0;
      for (std::uint32_t y = text.y0; y <= text.y1; ++y) in_column += pixel(f, x, y) == kBluePx;
      blue += in_column;
      partial_column = partial_column || (in_column > 0 && in_column + 4 < text.height());
    }
    EXPECT_LT(blue, std::size_t{text.width()} * text.height() / 2);
    EXPECT_TRUE(partial_column);
    save_frame_if_failed(f, name);
  }
}

// The system fonts an engine makes belong to the movie it has loaded: a later movie's field of
// the same id in an embedded font is drawn in that font.
TEST(EditText, ALaterMovieDrawsItsFieldsInItsOwnFonts) {
  auto engine = loaded(device_font_movie("_sans"));
  ASSERT_FALSE(box_of(draw(*engine, 0), kBluePx).empty());
  ASSERT_TRUE(engine->load_swf(bars_field_movie(field_of("I"))));
  const RenderedFrame f = draw(*engine, 0);
  const Box bar = box_of(f, kBluePx);
  EXPECT_EQ(bar.x0, 2u);
  EXPECT_EQ(bar.x1, 5u);
  EXPECT_EQ(bar.y0, 0u);
  EXPECT_EQ(bar.y1, 15u);
  save_frame_if_failed(f, "later movie");
}

// Regression: an HTML field drew its tags as glyphs, and every field lay on one line from its
// origin, whatever its alignment and line ends.
TEST(EditText, FieldsAreLaidOutInTheirBounds) {
  struct Row {
    const char* name;
    swf::DefineEditText field;
    std::vector<int> bars_per_line;  // on rows kLine1, kLine2, kLine3
  };
  swf::DefineEditText margins = aligned_field("I", 0);
  margins.left_margin = 200;  // 10 px
  const std::vector<Row> rows = {
      {"html paragraphs and an entity", html_field("<p>III</p><p>&lt;</p>"), {3, 1, 0}},
      {"html break", html_field("I<br>II"), {1, 2, 0}},
      {"line end in a multiline field", multiline_field("I\rI"), {1, 1, 0}},
      {"line end in a single-line field", field_of("I\rI"), {2, 0, 0}},
      {"word wrap", multiline_field("IIIIIIII IIIIIIII IIII", true), {8, 8, 4}},
      {"no word wrap", multiline_field("IIIIIIII IIIIIIII IIII"), {12, 0, 0}},
      {"left margin", margins, {1, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto engine = loaded(bars_field_movie(row.field));
    const RenderedFrame f = draw(*engine, 0);
    EXPECT_EQ(runs_in_row(f, kLine1, kBluePx), row.bars_per_line[0]);
    EXPECT_EQ(runs_in_row(f, kLine2, kBluePx), row.bars_per_line[1]);
    EXPECT_EQ(runs_in_row(f, kLine3, kBluePx), row.bars_per_line[2]);
    save_frame_if_failed(f, row.name);
  }
}

TEST(EditText, AlignmentAndMarginsPlaceTheLine) {
  struct Row {
    const char* name;
    swf::DefineEditText field;
    std::uint32_t x0, x1;  // of the two bars "II", within a pixel
  };
  swf::DefineEditText margins = aligned_field("II", 1);
  margins.right_margin = 200;
  swf::DefineEditText html_right = html_field("<p align=\"right\">II</p>");
  // Lines 15.6 px wide; bars 1.95 px in from each end of their advance.
  const std::vector<Row> rows = {
      {"left, from the gutter", aligned_field("II", 0), 2, 13},
      {"right, to the gutter", aligned_field("II", 1), 86, 98},
      {"centred", aligned_field("II", 2), 44, 55},
      {"right, inside a right margin", margins, 76, 88},
      {"an html paragraph's own alignment", html_right, 86, 98},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto engine = loaded(bars_field_movie(row.field));
    const RenderedFrame f = draw(*engine, 0);
    const Box bars = box_of(f, kBluePx);
    ASSERT_FALSE(bars.empty());
    EXPECT_NEAR(bars.x0, row.x0, 1);
    EXPECT_NEAR(bars.x1, row.x1, 1);
    // The first baseline lies one ascent (800 units, 15.6 px) below the field's top.
    EXPECT_EQ(bars.y0, 0u);
    EXPECT_NEAR(bars.y1, 15, 1);
    save_frame_if_failed(f, row.name);
  }
}

// Regression: a field drew every glyph of its text wherever it lay: a 100 px field drew ink to
// 304 px and a 40 px field three lines. Now only what lies inside the field's bounds is drawn, in
// embedded and device fonts alike, wherever the field is placed: outside it the frame is blank,
// inside it the frame is the one the same field drawn without the cut shows.
TEST(EditText, FieldsAreCutAtTheirBounds) {
  struct Row {
    const char* name;
    bool device_font;
    std::string text;
    bool multiline;
    std::uint32_t width, height;  // px, from the field's corner
    std::uint32_t offset = 0;     // px, the placement's translation along both axes
  };
  const std::vector<Row> rows = {
      {"embedded font, a line wider than its field", false, "IIIIIIIIIIII", false, 37, 60},
      {"embedded font, more lines than its field holds", false, "I\rI\rI", true, 60, 30},
      {"embedded font, a field placed 10 px in", false, "IIIIIIIIIIII\rI\rI", true, 37, 30, 10},
      {"device font, a line wider than its field", true, "Hello", false, 30, 40},
      {"device font, more lines than its field holds", true, "Hello\rHello\rHello", true, 80, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    swf::Matrix at;
    at.tx = at.ty = static_cast<std::int32_t>(row.offset * 20);
    const auto w = static_cast<std::int32_t>(row.width * 20), h = static_cast<std::int32_t>(row.height * 20);
    const RenderedFrame cut =
        draw(*loaded(bounded_field_movie(row.device_font, row.text, row.multiline, {0, w, 0, h}, at)), 0);
    const RenderedFrame whole =
        draw(*loaded(bounded_field_movie(row.device_font, row.text, row.multiline, {0, 4000, 0, 4000}, at)), 0);
    const std::uint32_t x0 = row.offset, y0 = row.offset, x1 = x0 + row.width, y1 = y0 + row.height;
    std::size_t ink_outside_whole = 0, ink_outside_cut = 0, ink_inside = 0, differ_inside = 0;
    for (std::uint32_t y = 0; y < cut.height; ++y) {
      for (std::uint32_t x = 0; x < cut.width; ++x) {
        const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
        const bool edge = x + 1 == x1 || y + 1 == y1;  // a pixel the cut passes through may round either way
        if (!inside) {
          ink_outside_whole += pixel(whole, x, y) != kWhitePx;
          ink_outside_cut += pixel(cut, x, y) != kWhitePx;
        } else if (!edge) {
          ink_inside += pixel(cut, x, y) != kWhitePx;
          differ_inside += pixel(cut, x, y) != pixel(whole, x, y);
        }
      }
    }
    EXPECT_GT(ink_outside_whole, 0u) << "the text reaches past the field";
    EXPECT_EQ(ink_outside_cut, 0u);
    EXPECT_GT(ink_inside, 0u);
    EXPECT_EQ(differ_inside, 0u);
    save_frame_if_failed(cut, std::string(row.name) + " cut");
    save_frame_if_failed(whole, std::string(row.name) + " whole");
  }
}

// A cut glyph keeps the part inside: the bar across the field's right edge at 37 px is drawn to
// its last whole pixel column, and the second line across the bottom at 30 px to its last row.
TEST(EditText, AGlyphAcrossTheEdgeKeepsItsInsidePart) {
  const Box line =
      box_of(draw(*loaded(bounded_field_movie(false, "IIIIIIIIIIII", false, {0, 740, 0, 1200})), 0), kBluePx);
  EXPECT_EQ(line.x1, 36u);
  const Box lines = box_of(draw(*loaded(bounded_field_movie(false, "I\rI\rI", true, {0, 1200, 0, 600})), 0), kBluePx);
  EXPECT_EQ(lines.y1, 29u);
}

}  // namespace
}  // namespace kestrel
